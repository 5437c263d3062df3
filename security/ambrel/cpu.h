// Which of the processor's own instructions the library's routines use. They are looked up once
// per process, so a program built here runs unchanged on a processor without them; the plain
// code stays for such processors and gives the same results bit for bit.
#pragma once

namespace ambrel {

enum : unsigned {
  kCpuAes = 1u << 0,   // AES rounds (16-byte Rijndael blocks)
  kCpuSha = 1u << 1,   // SHA-1 rounds
  kCpuMulx = 1u << 2,  // flagless multiply and the two carry chains (Montgomery products)
};

// The instruction sets in use: those the processor has, none when the environment variable
// "AMBREL_PLAIN" is set to anything but "" or "0" at the first call, or while force_plain(true)
// is in effect.
unsigned cpu_paths();

// Forces the plain code on (true) or returns to the choice above (false), for every thread;
// for tests and benchmarks that compare the two.
void force_plain(bool on);

// The instruction sets this processor has, whatever the switches say.
unsigned cpu_detected();

}  // namespace ambrel
