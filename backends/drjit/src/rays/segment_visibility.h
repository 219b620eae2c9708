// Below the four segment-visibility queries of Scene: the choice between the
// recorded Dr.Jit trace and the native OptiX launch, the lane mask, and the
// drivers that evaluate the inputs, fill a SegmentVisibilityParams and launch
// on the native OptiX path or on the software backend.
//
// Drivers take JIT inputs; each returns the result record in the flavour it
// is instantiated for (Float or FloatAD), with no derivative either way.
// Every array whose pointer enters the record is given its lane count first:
// one-lane arrays are broadcast, other widths are refused with the driver's
// name, before anything is evaluated or launched.
#pragma once

#include "platform/target.h"
#include "scene/records.h"
#include "shared/optix/segment_visibility_params.h"

#include <cstdint>
#include <vector>

namespace zarn {

class OptixScene;
class OptixLaunchPipeline;
class CudaTraceBackend;

using shared::optix::SegmentVisibilityMode;
using shared::optix::SegmentVisibilityParams;

enum class VisibilityBackendMode : int { Auto = 0, Jit = 1, Native = 2 };

/// Reads ZARN_TRACE_VISIBILITY_BACKEND (lower-cased, untrimmed).
VisibilityBackendMode parse_visibility_backend_mode();
/// The process-wide mode, parsed on the first call that succeeds.
VisibilityBackendMode visibility_backend_mode();
/// Whether a query with `ignore_count` ignore entries per lane takes the
/// Dr.Jit path.
bool use_jit_visibility(int64_t ignore_count);

/// A result of the JIT inputs in the flavour of the query (Float or FloatAD),
/// with no derivative.
template <typename FloatT> mask_like_t<FloatT> as_flavour(const Bool &b) { return mask_like_t<FloatT>(b); }
template <typename FloatT> int32_like_t<FloatT> as_flavour(const Int32 &v) { return int32_like_t<FloatT>(v); }

/// `active` and every coordinate of start and end finite; lazy.
Bool segment_valid_mask(const Vector3f &start, const Vector3f &end, const Bool &active);
Bool segment_valid_mask(const Vector3fAD &start, const Vector3fAD &end, const BoolAD &active);

// ------------------------------------------------------------ native drivers
// `pipeline` is the scene slot's pipeline of the query's configuration.

template <typename FloatT>
SegmentVisibilityData<FloatT> visible_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                             const Int32 &face_offsets, int32_t mesh_count, const Vector3f &start,
                                             const Vector3f &end, const Int32 &ignore_ids, int32_t ignore_count,
                                             const Bool &active);
template <typename FloatT>
SegmentPairVisibilityData<FloatT> visible_pair_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                                      const Int32 &face_offsets, int32_t mesh_count,
                                                      const Vector3f &start, const Vector3f &end_a,
                                                      const Vector3f &end_b, const Int32 &ignore_ids,
                                                      int32_t ignore_count, const Bool &active);
template <typename FloatT>
AxialEdgeVisibilityData<FloatT> visible_edge_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                                    const Int32 &face_offsets, int32_t mesh_count,
                                                    const Vector3f &src, const Vector3f &edge_pos,
                                                    const Vector3f &edge_dir, const Float &edge_t_min,
                                                    const Float &edge_t_max, const std::vector<float> &fractions,
                                                    const Bool &active);
/// `points` holds chain_length.size() chains of `points_per_chain` points.
template <typename FloatT>
SegmentChainVisibilityData<FloatT> visible_chain_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                                        const Int32 &face_offsets, int32_t mesh_count,
                                                        const Vector3f &points, const Int32 &chain_length,
                                                        int32_t points_per_chain, const Int32 &ignore_ids,
                                                        int32_t ignore_count, const Bool &active);

// ------------------------------------------------------------ software drivers

template <typename FloatT>
SegmentVisibilityData<FloatT> visible_cuda(CudaTraceBackend &backend, const Int32 &face_offsets, int32_t mesh_count,
                                           const Vector3f &start, const Vector3f &end, const Int32 &ignore_ids,
                                           int32_t ignore_count, const Bool &active);
template <typename FloatT>
SegmentPairVisibilityData<FloatT> visible_pair_cuda(CudaTraceBackend &backend, const Int32 &face_offsets,
                                                    int32_t mesh_count, const Vector3f &start, const Vector3f &end_a,
                                                    const Vector3f &end_b, const Int32 &ignore_ids,
                                                    int32_t ignore_count, const Bool &active);
template <typename FloatT>
AxialEdgeVisibilityData<FloatT> visible_edge_cuda(CudaTraceBackend &backend, const Int32 &face_offsets,
                                                  int32_t mesh_count, const Vector3f &src, const Vector3f &edge_pos,
                                                  const Vector3f &edge_dir, const Float &edge_t_min,
                                                  const Float &edge_t_max, const std::vector<float> &fractions,
                                                  const Bool &active);
template <typename FloatT>
SegmentChainVisibilityData<FloatT> visible_chain_cuda(CudaTraceBackend &backend, const Int32 &face_offsets,
                                                      int32_t mesh_count, const Vector3f &points,
                                                      const Int32 &chain_length, int32_t points_per_chain,
                                                      const Int32 &ignore_ids, int32_t ignore_count,
                                                      const Bool &active);

} // namespace zarn
