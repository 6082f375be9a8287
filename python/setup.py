# SPDX-License-Identifier: MIT
"""Builds the module with the project's CMake (the source tree above this folder) and puts it,
with libvelm-metrivox beside it, into the package. Offline on Debian 12:
    python3 -m venv --system-site-packages env && env/bin/pip install --no-build-isolation ./python
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DMETRIVOX_BUILD_TESTS=OFF", "-DMETRIVOX_MAN_PAGE=OFF",
                     "-DVMX_PYTHON_PACKAGE=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.check_call(["cmake", "--build", str(build), "--target", "velm_metrivox_python",
                               "-j", jobs])
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        package = build / "python" / "package" / "velm_metrivox"
        shutil.copy2(next(package.glob("_velm_metrivox*.so")), target)
        library = next((build / "lib").glob("libvelm-metrivox.so.*[0-9]"))
        # The module finds the library beside it ($ORIGIN), under its soname.
        soname = subprocess.check_output(["readelf", "-d", str(library)], text=True)
        soname = soname.split("Library soname: [", 1)[1].split("]", 1)[0]
        shutil.copy2(library, target.parent / soname)


setup(ext_modules=[Extension("velm_metrivox._velm_metrivox", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
