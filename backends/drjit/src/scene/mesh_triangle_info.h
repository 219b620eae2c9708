// Per-face geometry of a mesh (one lane per face) and the helpers that derive
// and transform it. Everything is a Dr.Jit expression over the float type, so
// derivatives flow back to the vertex positions and the transforms.
#pragma once

#include "platform/target.h"

#include <utility>

namespace zarn {

template <typename FloatT> struct MeshTriangleInfo {
    using Vector3 = dr::Array<FloatT, 3>;
    using Index3 = dr::Array<Int32, 3>;

    Vector3 p0;
    Vector3 e1;
    Vector3 e2;
    Vector3 corner_normal0;
    Vector3 corner_normal1;
    Vector3 corner_normal2;
    Vector3 face_normal;
    Index3 indices;
    FloatT area;

    /// Exchanges every field with `other` (how a freshly computed record
    /// is moved into a mesh's member without reallocating the record).
    void swap(MeshTriangleInfo &other) {
        std::swap(p0, other.p0);
        std::swap(e1, other.e1);
        std::swap(e2, other.e2);
        std::swap(corner_normal0, other.corner_normal0);
        std::swap(corner_normal1, other.corner_normal1);
        std::swap(corner_normal2, other.corner_normal2);
        std::swap(face_normal, other.face_normal);
        std::swap(indices, other.indices);
        std::swap(area, other.area);
    }
};

using MeshTriangleInfoAD = MeshTriangleInfo<FloatAD>;

/// Object-space triangle records of the faces `faces` over `positions`, and the
/// area-weighted unit vertex normals (one per vertex); both evaluated.
std::pair<MeshTriangleInfoAD, Vector3fAD> compute_triangle_info(const Vector3fAD &positions,
                                                                 const Vector3i &faces);

/// `info` mapped through the world transform `to_world` (not evaluated).
MeshTriangleInfoAD transform_triangle_info(const MeshTriangleInfoAD &info, const Matrix4fAD &to_world);

Vector3fAD transform_point(const Matrix4fAD &m, const Vector3fAD &p);
Vector3fAD transform_direction(const Matrix4fAD &m, const Vector3fAD &d);

/// Unit vector along `v`, or (0, 0, 1) where `v` is (nearly) zero; no lane
/// divides by zero, so gradients stay finite too.
Vector3fAD safe_normalize(const Vector3fAD &v);

} // namespace zarn
