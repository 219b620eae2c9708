// A ray against one triangle decided in double, for the lanes of the
// software walk whose float test cannot decide: corners so nearly on one
// line, seen from so far, that the rounding of the test moves its weights by
// more than their sum. Such a test accepts rays that pass beside the
// triangle, and its distance then says nothing: the plane through nearly
// collinear corners may turn any way, and a crossing of it lies anywhere
// along the ray. (Triangles without area, platform/triangle_area.h, never
// reach a test at all.)
#pragma once

#include "platform/hd.h"

#include <cmath>

namespace zarn::shared {

/// How close to the triangle a ray may pass and still hit it, per unit of
/// the corners' distance from the ray origin: 2^-21, eight units in the
/// last place of a float. A neighbour sharing an edge is decided by a float
/// test that places the ray to a few units of that distance, so a ray it
/// turns away across the edge, within its rounding, must still find this
/// one: no ray slips between them.
inline constexpr double kExactTouchScale = 0x1p-21;

/// d . (p x q): twice the area of the corner pair (p, q) seen along d. Plain
/// operations, so that the pair (q, p) of a neighbour gets exactly the
/// negated value.
ZARN_HD inline double edge_volume(const double d[3], const double p[3], const double q[3]) {
    return (p[1] * q[2] - p[2] * q[1]) * d[0] + (p[2] * q[0] - p[0] * q[2]) * d[1] + (p[0] * q[1] - p[1] * q[0]) * d[2];
}

/// The ray o + t d against the triangle p0, p1, p2, all as floats, in
/// double. A ray through the triangle hits it where it crosses the
/// triangle's plane. A ray that passes beside it within kExactTouchScale of
/// the corners' distance from the origin touches it, at the point of the
/// ray nearest to it. Either counts only in [tmin, limit]. On a hit gives t and the weights u (of p1)
/// and v (of p2); a NaN anywhere is a miss.
ZARN_HD inline bool exact_triangle_test(const float p0[3], const float p1[3], const float p2[3], const float o[3],
                                        const float d[3], float tmin, float limit, float &t_out, float &u_out,
                                        float &v_out) {
    double P[3][3], D[3];
    for (int a = 0; a < 3; ++a) {
        P[0][a] = (double) p0[a] - (double) o[a];
        P[1][a] = (double) p1[a] - (double) o[a];
        P[2][a] = (double) p2[a] - (double) o[a];
        D[a] = d[a];
    }
    // The corners' weights, each its opposite edge seen along the ray.
    const double U = edge_volume(D, P[1], P[2]), V = edge_volume(D, P[2], P[0]), W = edge_volume(D, P[0], P[1]);
    const bool mixed = (U < 0.0 || V < 0.0 || W < 0.0) && (U > 0.0 || V > 0.0 || W > 0.0);
    double t = 0.0, wu = 0.0, wv = 0.0;
    bool through = false;
    if (!mixed) {
        // Through the triangle (or along its plane, which the nearest point
        // settles below): the crossing of the plane.
        double n[3], e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = P[1][a] - P[0][a];
            e2[a] = P[2][a] - P[0][a];
        }
        n[0] = e1[1] * e2[2] - e1[2] * e2[1];
        n[1] = e1[2] * e2[0] - e1[0] * e2[2];
        n[2] = e1[0] * e2[1] - e1[1] * e2[0];
        const double den = n[0] * D[0] + n[1] * D[1] + n[2] * D[2];
        const double sum = U + V + W;
        if (den != 0.0 && sum != 0.0) {
            t = (n[0] * P[0][0] + n[1] * P[0][1] + n[2] * P[0][2]) / den;
            wu = V / sum;
            wv = W / sum;
            through = true;
        }
    }
    if (!through) {
        // Beside it: the point of the ray nearest to the triangle's sides.
        double reach2 = 0.0;
        for (int k = 0; k < 3; ++k)
            reach2 = fmax(reach2, P[k][0] * P[k][0] + P[k][1] * P[k][1] + P[k][2] * P[k][2]);
        const double dd = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
        if (!(dd > 0.0))
            return false;
        double best = INFINITY;
        for (int k = 0; k < 3; ++k) {
            const double *p = P[k], *q = P[(k + 1) % 3];
            const double e[3] = { q[0] - p[0], q[1] - p[1], q[2] - p[2] };
            const double de = D[0] * e[0] + D[1] * e[1] + D[2] * e[2];
            const double ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
            const double dp = D[0] * p[0] + D[1] * p[1] + D[2] * p[2];
            const double ep = e[0] * p[0] + e[1] * p[1] + e[2] * p[2];
            const double den = ee * dd - de * de;
            double w = den > 0.0 ? (dp * de - ep * dd) / den : 0.0;
            w = fmin(fmax(w, 0.0), 1.0);
            const double s = (dp + w * de) / dd;
            double gap2 = 0.0;
            for (int a = 0; a < 3; ++a) {
                const double g = s * D[a] - p[a] - w * e[a];
                gap2 += g * g;
            }
            if (gap2 < best) {
                best = gap2;
                t = s;
                // Weights of the point on side (k, k + 1): 1 - w and w.
                const double wk[3] = { k == 0 ? 1.0 - w : k == 2 ? w : 0.0, k == 1 ? 1.0 - w : k == 0 ? w : 0.0,
                                       k == 2 ? 1.0 - w : k == 1 ? w : 0.0 };
                wu = wk[1];
                wv = wk[2];
            }
        }
        if (!(best <= kExactTouchScale * kExactTouchScale * reach2))
            return false;
    }
    if (!(t >= (double) tmin && t <= (double) limit))
        return false;
    t_out = (float) t;
    u_out = (float) wu;
    v_out = (float) wv;
    return true;
}

} // namespace zarn::shared
