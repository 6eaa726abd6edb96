// GoogleTest talks to a debugger on Windows: it copies every failure and
// skip message there with OutputDebugStringA, and may break into it with
// DebugBreak. Both raise a structured exception for a debugger to see, and
// under Wine on the qemu user emulator that exception kills the whole test
// program, so a single failure or skip would end the run. Nobody debugs
// these runs: the program's own imports of the two functions are pointed at
// functions that do nothing (the messages still go to stdout).
#include <windows.h>

namespace {
void WINAPI drop_debug_string(LPCSTR) {}
void WINAPI no_break() {}
}  // namespace

// The import slots that calls through __declspec(dllimport) read; defining
// them here keeps the linker from taking kernel32's.
extern "C" void(WINAPI* xptest_output_debug_string_slot)(LPCSTR) __asm__("__imp__OutputDebugStringA@4");
void(WINAPI* xptest_output_debug_string_slot)(LPCSTR) = drop_debug_string;
extern "C" void(WINAPI* xptest_debug_break_slot)() __asm__("__imp__DebugBreak@0");
void(WINAPI* xptest_debug_break_slot)() = no_break;
