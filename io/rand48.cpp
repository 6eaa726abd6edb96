/* The POSIX rand48 family for the Windows build. Every product is formed as
 * uint32_t: unsigned short operands promote to int, and 0xFFFF * 0xFFFF
 * overflows it. */
#include "io/rand48.h"

#include <cstdint>

namespace {

constexpr unsigned short default_mult[3] = {0xE66D, 0xDEEC, 0x0005};
constexpr unsigned short default_add = 0x000B;

unsigned short _rand48_seed[3] = {0x330E, 0xABCD, 0x1234};
unsigned short _rand48_mult[3] = {default_mult[0], default_mult[1], default_mult[2]};
unsigned short _rand48_add = default_add;

void restore_defaults()
{
    for (int i = 0; i < 3; i++)
        _rand48_mult[i] = default_mult[i];
    _rand48_add = default_add;
}

// One step, word by word with a 32-bit accumulator. A column sum may
// overflow the accumulator; only its low 16 bits and the next 16 (the carry)
// are used, and both survive arithmetic modulo 2^32 except for the top bit of
// the carry, which falls above bit 48 anyway.
void _dorand48(unsigned short x[3])
{
    const uint32_t x0 = x[0], x1 = x[1], x2 = x[2];
    const uint32_t a0 = _rand48_mult[0], a1 = _rand48_mult[1], a2 = _rand48_mult[2];
    uint32_t acc = a0 * x0 + _rand48_add;
    const auto r0 = static_cast<unsigned short>(acc);
    acc = (acc >> 16) + a0 * x1 + a1 * x0;
    const auto r1 = static_cast<unsigned short>(acc);
    acc = (acc >> 16) + a0 * x2 + a1 * x1 + a2 * x0;
    x[0] = r0;
    x[1] = r1;
    x[2] = static_cast<unsigned short>(acc);
}

// The high 32 bits of X as the 32-bit word read signed, also where long has
// 64 bits.
long high32(const unsigned short x[3])
{
    return static_cast<int32_t>((static_cast<uint32_t>(x[2]) << 16) | x[1]);
}

long high31(const unsigned short x[3])
{
    return static_cast<long>((static_cast<uint32_t>(x[2]) << 15) | (static_cast<uint32_t>(x[1]) >> 1));
}

} // namespace

extern "C" {

double xp_erand48(unsigned short xseed[3])
{
    _dorand48(xseed);
    return xseed[0] * 0x1p-48 + xseed[1] * 0x1p-32 + xseed[2] * 0x1p-16;
}

double xp_drand48(void) { return xp_erand48(_rand48_seed); }

long xp_nrand48(unsigned short xseed[3])
{
    _dorand48(xseed);
    return high31(xseed);
}

long xp_lrand48(void) { return xp_nrand48(_rand48_seed); }

long xp_jrand48(unsigned short xseed[3])
{
    _dorand48(xseed);
    return high32(xseed);
}

long xp_mrand48(void) { return xp_jrand48(_rand48_seed); }

void xp_srand48(long seed)
{
    const auto s = static_cast<uint32_t>(seed);
    _rand48_seed[0] = 0x330E;
    _rand48_seed[1] = static_cast<unsigned short>(s);
    _rand48_seed[2] = static_cast<unsigned short>(s >> 16);
    restore_defaults();
}

unsigned short* xp_seed48(unsigned short xseed[3])
{
    static unsigned short sseed[3];
    for (int i = 0; i < 3; i++) {
        sseed[i] = _rand48_seed[i];
        _rand48_seed[i] = xseed[i];
    }
    restore_defaults();
    return sseed;
}

void xp_lcong48(unsigned short p[7])
{
    for (int i = 0; i < 3; i++) {
        _rand48_seed[i] = p[i];
        _rand48_mult[i] = p[3 + i];
    }
    _rand48_add = p[6];
}

} // extern "C"
