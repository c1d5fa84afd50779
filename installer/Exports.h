#pragma once
// How the library's exports are declared: plain C names, the only symbols the library makes visible.
// (The installer's 32-bit standard-call convention has no counterpart on this platform.)

#define VEXIL_EXPORT extern "C" __attribute__((visibility("default")))
