// SPDX-License-Identifier: MIT
// ModuleClaim: the plug-in keeps its state in module variables, one set per process, so one user
// at a time may run it in a process: an engine or file analysis of the C API, or a command of the
// program. A claim is taken when it is made, if no other is held, and given back when it ends (or
// when the claim it was moved into ends); a claim that was not taken gives back nothing.
// Any thread; allocates nothing; takes no lock (one atomic exchange).
#pragma once

namespace velm {

class ModuleClaim
{
  public:
    ModuleClaim();
    ~ModuleClaim();
    ModuleClaim(ModuleClaim&& other) noexcept;
    ModuleClaim(const ModuleClaim&) = delete;
    ModuleClaim& operator=(const ModuleClaim&) = delete;
    ModuleClaim& operator=(ModuleClaim&&) = delete;

    // True when this claim holds the module: no other user was running it.
    bool held() const { return held_; }

  private:
    bool held_;
};

} // namespace velm
