#pragma once
// The process holds the user's password: no core file may carry it to disk,
// and no other process of the same user may read its memory by debugging it.
//
// Threads: call once, first thing in main.

// Linux: not dumpable (no core file, no ptrace by the same user, /proc/PID/mem
// closed) and a core size limit of 0. Not in sanitizer builds, whose leak
// checker has to trace the process.
void KeepMemoryPrivate();
