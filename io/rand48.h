/* The 48-bit linear congruential generator family of POSIX (drand48 and its
 * kin) under xp_ names, for the Windows build, whose runtime library has none.
 * X' = (a * X + c) mod 2^48 with the standard's defaults; the state is three
 * 16-bit words, least significant first. The multiplier and addend are
 * process-wide and shared by every function, also by those that take their
 * own state; nothing guards them or the global state. */
#ifndef XP_IO_RAND48_H
#define XP_IO_RAND48_H

#include "base/common.h"

/* The Linux library uses the system's generator and does not export these;
 * its tests compile the module on its own. */
#if defined(_WIN32)
#define XP_RAND48_API XP_API
#else
#define XP_RAND48_API
#endif

XP_BEGIN_DECLS

/* Steps xseed and returns X / 2^48, in [0, 1). */
XP_RAND48_API double xp_erand48(unsigned short xseed[3]);
/* The same on the global state. */
XP_RAND48_API double xp_drand48(void);
/* Steps xseed and returns the high 31 bits of X, in [0, 2^31). */
XP_RAND48_API long xp_nrand48(unsigned short xseed[3]);
/* The same on the global state. */
XP_RAND48_API long xp_lrand48(void);
/* Steps xseed and returns the high 32 bits of X as a signed 32-bit number,
 * in [-2^31, 2^31), also where long is wider. */
XP_RAND48_API long xp_jrand48(unsigned short xseed[3]);
/* The same on the global state. */
XP_RAND48_API long xp_mrand48(void);
/* The global X becomes the low 32 bits of seed above the word 0x330E; the
 * multiplier and addend return to their defaults. */
XP_RAND48_API void xp_srand48(long seed);
/* Sets the global X from xseed and restores the default multiplier and addend.
 * Returns a static copy of the previous X, overwritten by the next call. */
XP_RAND48_API unsigned short* xp_seed48(unsigned short xseed[3]);
/* X from p[0..2], the multiplier from p[3..5], the addend from p[6]. */
XP_RAND48_API void xp_lcong48(unsigned short p[7]);

XP_END_DECLS

#endif
