// The wavelengths and wavenumbers the radio queries take, and the phase k d
// of a path as every Dr.Jit route reduces it.
//
// Every query computes in float32, and outside a common range its
// arithmetic leaves the numbers or stops following its formula without a
// word: the free-space factor (wavelength / 4 pi)^2 overflows at 1e30 m and
// underflows at 1e-30 m; k d overflows at k = 1e30 on a 1e9 m path; the
// floors kept against a zero (k and the wavelength at 1e-6 or 1e-5, the
// angular frequency 2 pi 299792458 / wavelength at 1e-6) take over from the
// value given, k = 1e-40 becoming 1e-6. From 1e-5 to 1e5 m, and 2 pi over
// those for k, (wavelength / 4 pi)^4, the highest power a query takes, stays
// between 4e-25 and 4e15, the angular frequency between 1.9e4 and 1.9e14
// rad/s, k d finite on any path below 5e32 m, and no floor is reached. The
// range runs from 30 THz (10 um) down to 3 kHz (100 km).
#pragma once

#include "platform/errors.h"
#include "platform/target.h"

#include <cmath>

namespace zarn::wave {

/// Wavelengths the queries take, m (the messages give them).
constexpr float kWavelengthMin = 1e-5f, kWavelengthMax = 1e5f;

/// Wavenumbers the queries take, rad/m: 2 pi over the wavelengths above,
/// rounded outwards to three digits, so that 2 pi / wavelength computed in
/// either precision passes for every wavelength that does.
constexpr float kWavenumberMin = 6.28e-5f, kWavenumberMax = 6.29e5f;

/// "wavelength must be positive." (zero, negative, NaN), then "wavelength
/// must be between 1e-5 and 1e5 m." (infinite, or finite outside the range).
inline void check_wavelength(float wavelength, const OpError &fail) {
    if (!(wavelength > 0.f))
        fail("wavelength must be positive.");
    if (!(wavelength >= kWavelengthMin && wavelength <= kWavelengthMax))
        fail("wavelength must be between 1e-5 and 1e5 m.");
}

/// "k must be positive." (zero, negative, NaN, infinite), then "k must be
/// between 6.28e-5 and 6.29e5 rad/m." (finite outside the range).
inline void check_wavenumber(float k, const OpError &fail) {
    if (!(k > 0.f && std::isfinite(k)))
        fail("k must be positive.");
    if (!(k >= kWavenumberMin && k <= kWavenumberMax))
        fail("k must be between 6.28e-5 and 6.29e5 rad/m.");
}

/// k d in [0, 2 pi), d >= 0, for cos and sin. The product of two floats is
/// exact in double, and the reduction leaves one turn, where Dr.Jit's float32
/// sine and cosine are exact to a step; on k d itself they lose the phase
/// past 1e6 and the magnitude past 1e7 (a 10 km path at 1 mm is 6e7), while
/// the native routes reduce k d in double or with the library's functions.
/// On an AD array the value is the reduced one and the derivative k dd/dx.
template <typename F> F phase(float k, const F &d) {
    using Flat = dr::detached_t<F>;
    using Wide = dr::float64_array_t<Flat>;
    constexpr double two_pi = 6.283185307179586;
    Flat dv;
    if constexpr (dr::is_diff_v<F>)
        dv = detached(d);
    else
        dv = d;
    const Wide x = Wide(dv) * (double) k;
    const Wide r = dr::fmadd(-dr::floor(x * (1.0 / two_pi)), two_pi, x);
    F out = F(Flat(r));
    if constexpr (dr::is_diff_v<F>)
        out = out + k * (d - dr::detach<false>(d));
    return out;
}

} // namespace zarn::wave
