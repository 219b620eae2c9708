// Acceleration structures and traversal of the OptiX stand-in, over Embree 3:
// GAS builds of triangles and custom primitives, IAS builds, updates and
// compaction; the traversal that applies OptiX's rules (SBT record choice,
// ray and instance flags, culling, any-hit, intersection programs); and the
// trace functions that recorded Dr.Jit kernels call.
#include "optix_standin_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace zarn::optix_standin {

static std::atomic<int> anyhit_calls{ 1 };

void set_anyhit_calls(int calls) { anyhit_calls.store(calls < 1 ? 1 : calls); }

RTCDevice embree_device() {
    static RTCDevice device = rtcNewDevice(nullptr);
    return device;
}

AccelObject::~AccelObject() {
    for (auto &g : inputs)
        if (g->geometry)
            rtcReleaseGeometry(g->geometry);
    if (scene)
        rtcReleaseScene(scene);
}

namespace {

// ------------------------------------------------------------ registry of built structures
// An acceleration structure lives in the caller's output buffer, whose
// address is its handle. Its Embree objects are owned here until another
// structure is built over (part of) the same memory: the driver has no
// destroy call either, and freed buffers are reused by later builds.
struct AccelRegistry {
    std::mutex mutex;
    std::map<uint64_t, std::pair<size_t, std::shared_ptr<AccelObject>>> entries;
};

AccelRegistry &accel_registry() {
    static AccelRegistry *r = new AccelRegistry();
    return *r;
}

void register_accel(CUdeviceptr out, size_t size, const std::shared_ptr<AccelObject> &object) {
    AccelRegistry &r = accel_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.entries.lower_bound(out);
    if (it != r.entries.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.first > out)
            r.entries.erase(prev);
    }
    while (it != r.entries.end() && it->first < out + size)
        it = r.entries.erase(it);
    r.entries[out] = { size, object };
    object->handle = out;
    AccelHeader header{ kAccelMagic, object.get() };
    std::memcpy((void *) (uintptr_t) out, &header, sizeof header);
}

std::shared_ptr<AccelObject> find_accel(OptixTraversableHandle handle) {
    AccelRegistry &r = accel_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.entries.find(handle);
    if (it == r.entries.end() || accel_from_handle(handle) != it->second.second.get())
        return nullptr;
    return it->second.second;
}

// ------------------------------------------------------------ sizes
struct BuildSummary {
    OptixBuildInputType type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    uint64_t primitives = 0;
};

uint64_t triangle_count(const OptixBuildInputTriangleArray &a) {
    return a.indexFormat == OPTIX_INDICES_FORMAT_NONE ? a.numVertices / 3 : a.numIndexTriplets;
}

OptixResult summarize(const OptixBuildInput *inputs, unsigned int count, BuildSummary &s) {
    if (!inputs || count == 0)
        return OPTIX_ERROR_INVALID_VALUE;
    s.type = inputs[0].type;
    s.primitives = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const OptixBuildInput &in = inputs[i];
        if (in.type != s.type)
            return OPTIX_ERROR_INVALID_VALUE;
        switch (in.type) {
            case OPTIX_BUILD_INPUT_TYPE_TRIANGLES: s.primitives += triangle_count(in.triangleArray); break;
            case OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES: s.primitives += in.customPrimitiveArray.numPrimitives; break;
            case OPTIX_BUILD_INPUT_TYPE_INSTANCES:
            case OPTIX_BUILD_INPUT_TYPE_INSTANCE_POINTERS:
                if (count != 1)
                    return OPTIX_ERROR_INVALID_VALUE;
                s.primitives = in.instanceArray.numInstances;
                break;
            default: return OPTIX_ERROR_NOT_SUPPORTED;
        }
    }
    return OPTIX_SUCCESS;
}

// Nominal sizes that grow with the primitive count, so that callers size,
// compact and reuse buffers as they would on the device.
size_t output_size(uint64_t prims) { return 256 + 16 * prims; }
size_t compacted_size(uint64_t prims) { return 128 + 8 * prims; }
size_t temp_size(uint64_t prims) { return 256 + 8 * prims; }
size_t temp_update_size(uint64_t prims, unsigned int flags) {
    return (flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) ? 128 + 4 * prims : 0;
}

// ------------------------------------------------------------ reading build inputs
const unsigned char *host_pointer(CUdeviceptr p) { return (const unsigned char *) (uintptr_t) p; }

OptixResult read_sbt_records(const unsigned int *flags, unsigned int num_records, CUdeviceptr offsets,
                             unsigned int offset_size, unsigned int offset_stride, unsigned int prims,
                             GeometryInput &g) {
    if (num_records == 0 || !flags)
        return OPTIX_ERROR_INVALID_VALUE;
    g.num_sbt_records = num_records;
    g.record_flags.assign(flags, flags + num_records);
    g.sbt_index_offsets.clear();
    if (num_records > 1) {
        if (!offsets || (offset_size != 1 && offset_size != 2 && offset_size != 4))
            return OPTIX_ERROR_INVALID_VALUE;
        size_t stride = offset_stride ? offset_stride : offset_size;
        g.sbt_index_offsets.resize(prims);
        for (unsigned int i = 0; i < prims; ++i) {
            const unsigned char *p = host_pointer(offsets) + i * stride;
            uint32_t v = offset_size == 1 ? *p : offset_size == 2 ? *(const uint16_t *) p : *(const uint32_t *) p;
            if (v >= num_records)
                return OPTIX_ERROR_INVALID_VALUE;
            g.sbt_index_offsets[i] = v;
        }
    }
    return OPTIX_SUCCESS;
}

OptixResult read_triangles(const OptixBuildInputTriangleArray &a, GeometryInput &g, bool update) {
    if (a.vertexFormat != OPTIX_VERTEX_FORMAT_FLOAT3 && !(a.numVertices == 0 && a.vertexFormat == OPTIX_VERTEX_FORMAT_NONE))
        return OPTIX_ERROR_NOT_SUPPORTED;
    unsigned int nv = a.numVertices;
    uint64_t nt = triangle_count(a);
    if (update && (nt != g.primitive_count || (size_t) nv * 3 + 4 != g.vertices.size()))
        return OPTIX_ERROR_INVALID_VALUE;
    if (nv > 0 && (!a.vertexBuffers || !a.vertexBuffers[0]))
        return OPTIX_ERROR_INVALID_VALUE;
    // Embree may read 16 bytes past the last vertex.
    g.vertices.resize((size_t) nv * 3 + 4, 0.f);
    size_t vstride = a.vertexStrideInBytes ? a.vertexStrideInBytes : 12;
    float m[12] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0 };
    bool transform = a.preTransform != 0;
    if (transform)
        std::memcpy(m, host_pointer(a.preTransform), sizeof m);
    for (unsigned int i = 0; i < nv; ++i) {
        float p[3];
        std::memcpy(p, host_pointer(a.vertexBuffers[0]) + i * vstride, sizeof p);
        for (int r = 0; r < 3; ++r)
            g.vertices[3 * i + r] = transform ? m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3]
                                              : p[r];
    }
    g.indices.resize(3 * nt);
    if (a.indexFormat == OPTIX_INDICES_FORMAT_NONE) {
        for (uint64_t i = 0; i < 3 * nt; ++i)
            g.indices[i] = (uint32_t) i;
    } else {
        size_t esize = a.indexFormat == OPTIX_INDICES_FORMAT_UNSIGNED_INT3 ? 4
                     : a.indexFormat == OPTIX_INDICES_FORMAT_UNSIGNED_SHORT3 ? 2
                     : a.indexFormat == OPTIX_INDICES_FORMAT_UNSIGNED_BYTE3 ? 1 : 0;
        if (esize == 0)
            return OPTIX_ERROR_NOT_SUPPORTED;
        if (nt > 0 && !a.indexBuffer)
            return OPTIX_ERROR_INVALID_VALUE;
        size_t istride = a.indexStrideInBytes ? a.indexStrideInBytes : 3 * esize;
        for (uint64_t t = 0; t < nt; ++t) {
            const unsigned char *p = host_pointer(a.indexBuffer) + t * istride;
            for (int k = 0; k < 3; ++k) {
                uint32_t v = esize == 4 ? ((const uint32_t *) p)[k] : esize == 2 ? ((const uint16_t *) p)[k] : p[k];
                // An index past the vertices would make traversal read outside them.
                if (v >= nv)
                    return OPTIX_ERROR_INVALID_VALUE;
                g.indices[3 * t + k] = v;
            }
        }
    }
    g.triangles = true;
    g.primitive_count = (unsigned int) nt;
    g.primitive_index_offset = a.primitiveIndexOffset;
    return read_sbt_records(a.flags, a.numSbtRecords, a.sbtIndexOffsetBuffer, a.sbtIndexOffsetSizeInBytes,
                            a.sbtIndexOffsetStrideInBytes, (unsigned int) nt, g);
}

OptixResult read_custom(const OptixBuildInputCustomPrimitiveArray &a, GeometryInput &g, bool update) {
    unsigned int n = a.numPrimitives;
    if (update && n != g.primitive_count)
        return OPTIX_ERROR_INVALID_VALUE;
    if (n > 0 && (!a.aabbBuffers || !a.aabbBuffers[0]))
        return OPTIX_ERROR_INVALID_VALUE;
    size_t stride = a.strideInBytes ? a.strideInBytes : sizeof(OptixAabb);
    g.aabbs.resize(n);
    for (unsigned int i = 0; i < n; ++i)
        std::memcpy(&g.aabbs[i], host_pointer(a.aabbBuffers[0]) + i * stride, sizeof(OptixAabb));
    g.triangles = false;
    g.primitive_count = n;
    g.primitive_index_offset = a.primitiveIndexOffset;
    return read_sbt_records(a.flags, a.numSbtRecords, a.sbtIndexOffsetBuffer, a.sbtIndexOffsetSizeInBytes,
                            a.sbtIndexOffsetStrideInBytes, n, g);
}

void custom_bounds(const RTCBoundsFunctionArguments *args) {
    const GeometryInput &g = *(const GeometryInput *) args->geometryUserPtr;
    const OptixAabb &b = g.aabbs[args->primID];
    args->bounds_o->lower_x = b.minX;
    args->bounds_o->lower_y = b.minY;
    args->bounds_o->lower_z = b.minZ;
    args->bounds_o->upper_x = b.maxX;
    args->bounds_o->upper_y = b.maxY;
    args->bounds_o->upper_z = b.maxZ;
}

void custom_intersect(const RTCIntersectFunctionNArguments *args);
void custom_occluded(const RTCOccludedFunctionNArguments *args);

// Triangle candidates go through the filter of the query's context rather
// than one of the geometry, so that a query that can do without it runs
// Embree's traversal without a call per candidate. The robust mode gives
// OptiX's watertight triangle test: Embree's default test lets rays aimed
// exactly at shared edges and vertices of a closed mesh slip through (about
// 15% of them), at the price of about a fifth of Embree's trace speed.
constexpr RTCSceneFlags kSceneFlags =
    (RTCSceneFlags) ((int) RTC_SCENE_FLAG_ROBUST | (int) RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);

/// Embree's build quality for OptiX's build flags. An updatable structure
/// refits in place, which needs low quality. Otherwise a fast build gets low
/// quality and a fast trace high. High quality may split a primitive's
/// references over several leaves, so inputs that ask for one any-hit call
/// per primitive keep medium. (In the robust mode Embree 3.13 builds high
/// as medium; without it, high takes several times as long on 1M
/// triangles.) Compaction changes nothing: OptiX's compacted structure
/// traces as fast as the original, while Embree's compact layout
/// (RTC_SCENE_FLAG_COMPACT) costs about a quarter of the trace speed here.
RTCBuildQuality build_quality(const AccelObject &obj) {
    if (obj.build_flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE)
        return RTC_BUILD_QUALITY_LOW;
    if (obj.build_flags & OPTIX_BUILD_FLAG_PREFER_FAST_BUILD)
        return RTC_BUILD_QUALITY_LOW;
    if (!(obj.build_flags & OPTIX_BUILD_FLAG_PREFER_FAST_TRACE))
        return RTC_BUILD_QUALITY_MEDIUM;
    for (const auto &g : obj.inputs)
        for (unsigned int f : g->record_flags)
            if (f & OPTIX_GEOMETRY_FLAG_REQUIRE_SINGLE_ANYHIT_CALL)
                return RTC_BUILD_QUALITY_MEDIUM;
    return RTC_BUILD_QUALITY_HIGH;
}

void make_geometry(GeometryInput &g, bool refit, RTCBuildQuality quality) {
    RTCDevice device = embree_device();
    if (g.triangles) {
        g.geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        rtcSetSharedGeometryBuffer(g.geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, g.vertices.data(), 0,
                                   12, (g.vertices.size() - 4) / 3);
        rtcSetSharedGeometryBuffer(g.geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, g.indices.data(), 0, 12,
                                   g.primitive_count);
    } else {
        g.geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(g.geometry, g.primitive_count);
        rtcSetGeometryBoundsFunction(g.geometry, &custom_bounds, nullptr);
        rtcSetGeometryIntersectFunction(g.geometry, &custom_intersect);
        rtcSetGeometryOccludedFunction(g.geometry, &custom_occluded);
    }
    rtcSetGeometryUserData(g.geometry, &g);
    rtcSetGeometryMask(g.geometry, 0xFFFFFFFFu);
    // Refit keeps updates in place.
    rtcSetGeometryBuildQuality(g.geometry, refit ? RTC_BUILD_QUALITY_REFIT : quality);
    rtcCommitGeometry(g.geometry);
}

void invert_3x4(const float m[12], float out[12]) {
    double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    double det = a * A + b * B + c * C;
    double inv = det != 0.0 ? 1.0 / det : 0.0;
    double r[9] = { A * inv, -(b * i - c * h) * inv, (b * f - c * e) * inv,
                    B * inv, (a * i - c * g) * inv, -(a * f - c * d) * inv,
                    C * inv, -(a * h - b * g) * inv, (a * e - b * d) * inv };
    for (int row = 0; row < 3; ++row) {
        double t = -(r[3 * row] * m[3] + r[3 * row + 1] * m[7] + r[3 * row + 2] * m[11]);
        out[4 * row] = (float) r[3 * row];
        out[4 * row + 1] = (float) r[3 * row + 1];
        out[4 * row + 2] = (float) r[3 * row + 2];
        out[4 * row + 3] = (float) t;
    }
}

OptixResult build_gas(AccelObject &obj, const OptixBuildInput *inputs, unsigned int count, bool update) {
    bool refit = (obj.build_flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) != 0;
    if (update && obj.inputs.size() != count)
        return OPTIX_ERROR_INVALID_VALUE;
    if (!update)
        obj.inputs.clear();
    unsigned int sbt_base = 0, prims = 0;
    for (unsigned int i = 0; i < count; ++i) {
        if (!update)
            obj.inputs.push_back(std::make_unique<GeometryInput>());
        GeometryInput &g = *obj.inputs[i];
        g.input_index = i;
        g.owner = &obj;
        OptixResult r = inputs[i].type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES
                            ? read_triangles(inputs[i].triangleArray, g, update)
                            : read_custom(inputs[i].customPrimitiveArray, g, update);
        if (r != OPTIX_SUCCESS)
            return r;
        g.first_sbt_index = sbt_base;
        sbt_base += g.num_sbt_records;
        prims += g.primitive_count;
    }
    obj.primitive_count = prims;
    obj.has_index_offsets = false;
    for (const auto &g : obj.inputs)
        obj.has_index_offsets |= g->primitive_index_offset != 0;
    if (!update) {
        obj.scene = rtcNewScene(embree_device());
        rtcSetSceneFlags(obj.scene, (RTCSceneFlags) (kSceneFlags | (refit ? RTC_SCENE_FLAG_DYNAMIC : 0)));
        RTCBuildQuality quality = build_quality(obj);
        rtcSetSceneBuildQuality(obj.scene, quality);
        for (auto &g : obj.inputs) {
            make_geometry(*g, refit, quality);
            rtcAttachGeometryByID(obj.scene, g->geometry, g->input_index);
        }
    } else {
        for (auto &g : obj.inputs) {
            if (g->triangles)
                rtcUpdateGeometryBuffer(g->geometry, RTC_BUFFER_TYPE_VERTEX, 0);
            rtcCommitGeometry(g->geometry);
        }
    }
    rtcCommitScene(obj.scene);
    return OPTIX_SUCCESS;
}

OptixResult build_ias(AccelObject &obj, const OptixBuildInput &input, bool update) {
    const OptixBuildInputInstanceArray &a = input.instanceArray;
    if (update && a.numInstances != obj.instances.size())
        return OPTIX_ERROR_INVALID_VALUE;
    if (a.numInstances > 0 && !a.instances)
        return OPTIX_ERROR_INVALID_VALUE;
    std::vector<InstanceEntry> entries(a.numInstances);
    size_t stride = a.instanceStride ? a.instanceStride : sizeof(OptixInstance);
    for (unsigned int i = 0; i < a.numInstances; ++i) {
        InstanceEntry &e = entries[i];
        const unsigned char *src = input.type == OPTIX_BUILD_INPUT_TYPE_INSTANCES
                                       ? host_pointer(a.instances) + i * stride
                                       : host_pointer(((const CUdeviceptr *) host_pointer(a.instances))[i]);
        std::memcpy(&e.instance, src, sizeof(OptixInstance));
        if (e.instance.traversableHandle) {
            e.child = find_accel(e.instance.traversableHandle);
            if (!e.child)
                return OPTIX_ERROR_INVALID_VALUE;
            if (e.child->is_ias())
                return OPTIX_ERROR_NOT_SUPPORTED;  // single-level instancing only
        }
        invert_3x4(e.instance.transform, e.inverse);
    }
    // Embree maps a ray into an instance's space with the inverse transform,
    // and asserts on the result as on a world ray. An instance without a
    // finite inverse (a zero scale, say) is never hit, as on the device,
    // where its rays become NaN; so is one scaled below 1e-9 or moved beyond
    // 9e17, which would leave no room for ordinary rays. The others bound
    // the world rays traced (by 9e8 at the least).
    std::vector<bool> traceable(entries.size(), false);
    double scale = 1.0, shift = 0.0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const InstanceEntry &e = entries[i];
        if (!e.child)
            continue;
        const float *m = e.instance.transform;
        double det = (double) m[0] * ((double) m[5] * m[10] - (double) m[6] * m[9]) -
                     (double) m[1] * ((double) m[4] * m[10] - (double) m[6] * m[8]) +
                     (double) m[2] * ((double) m[4] * m[9] - (double) m[5] * m[8]);
        bool ok = std::isfinite(det) && det != 0.0;
        double rows = 0.0, translation = 0.0;
        for (int r = 0; r < 3 && ok; ++r) {
            double row = 0.0;
            for (int c = 0; c < 4; ++c)
                ok = ok && std::isfinite(m[4 * r + c]) && std::isfinite(e.inverse[4 * r + c]);
            for (int c = 0; c < 3; ++c)
                row += std::fabs((double) e.inverse[4 * r + c]);
            rows = std::max(rows, row);
            translation = std::max(translation, std::fabs((double) e.inverse[4 * r + 3]));
        }
        if (!ok || rows > 1e9 || translation >= 0.5 * kRayComponentLimit)
            continue;
        traceable[i] = true;
        scale = std::max(scale, rows);
        shift = std::max(shift, translation);
    }
    obj.origin_limit = (float) ((kRayComponentLimit - shift) / scale);
    obj.direction_limit = (float) (kRayComponentLimit / scale);
    // Rebuilding the top level is cheap next to the GASes, and lets an update
    // swap the GAS of an instance as OptiX allows.
    RTCScene scene = rtcNewScene(embree_device());
    rtcSetSceneFlags(scene, kSceneFlags);
    rtcSetSceneBuildQuality(scene, build_quality(obj));
    for (unsigned int i = 0; i < a.numInstances; ++i) {
        InstanceEntry &e = entries[i];
        if (!traceable[i])
            continue;
        RTCGeometry g = rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(g, e.child->scene);
        rtcSetGeometryTimeStepCount(g, 1);
        rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, e.instance.transform);
        rtcSetGeometryMask(g, e.instance.visibilityMask & 0xFFu);
        rtcCommitGeometry(g);
        rtcAttachGeometryByID(scene, g, i);
        rtcReleaseGeometry(g);
    }
    rtcCommitScene(scene);
    obj.direct_child = nullptr;
    if (entries.size() == 1 && traceable[0] && entries[0].child->scene) {
        static const float kIdentity[12] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0 };
        bool identity = true;
        for (int k = 0; k < 12; ++k)
            identity = identity && entries[0].instance.transform[k] == kIdentity[k];
        if (identity) {
            obj.direct_child = entries[0].child.get();
            obj.direct_instance = 0;
            obj.direct_mask = entries[0].instance.visibilityMask & 0xFFu;
        }
    }
    if (obj.scene)
        rtcReleaseScene(obj.scene);
    obj.scene = scene;
    obj.instances = std::move(entries);
    obj.primitive_count = a.numInstances;
    return OPTIX_SUCCESS;
}

} // namespace

// ------------------------------------------------------------ host entry points
OptixResult accel_compute_memory_usage(OptixDeviceContext context, const OptixAccelBuildOptions *options,
                                       const OptixBuildInput *inputs, unsigned int count,
                                       OptixAccelBufferSizes *sizes) {
    if (!context || !options || !sizes)
        return OPTIX_ERROR_INVALID_VALUE;
    BuildSummary s;
    OptixResult r = summarize(inputs, count, s);
    if (r != OPTIX_SUCCESS)
        return r;
    sizes->outputSizeInBytes = output_size(s.primitives);
    sizes->tempSizeInBytes = temp_size(s.primitives);
    sizes->tempUpdateSizeInBytes = temp_update_size(s.primitives, options->buildFlags);
    return OPTIX_SUCCESS;
}

OptixResult accel_build(OptixDeviceContext context, CUstream, const OptixAccelBuildOptions *options,
                        const OptixBuildInput *inputs, unsigned int count, CUdeviceptr temp, size_t temp_bytes,
                        CUdeviceptr output, size_t output_bytes, OptixTraversableHandle *handle,
                        const OptixAccelEmitDesc *emitted, unsigned int emitted_count) {
    if (!context || !options || !handle || !output || (emitted_count > 0 && !emitted))
        return OPTIX_ERROR_INVALID_VALUE;
    BuildSummary s;
    OptixResult r = summarize(inputs, count, s);
    if (r != OPTIX_SUCCESS)
        return r;
    bool update = options->operation == OPTIX_BUILD_OPERATION_UPDATE;
    if (!update && options->operation != OPTIX_BUILD_OPERATION_BUILD)
        return OPTIX_ERROR_INVALID_VALUE;
    if (output_bytes < output_size(s.primitives) && !(update && output_bytes >= compacted_size(s.primitives)))
        return OPTIX_ERROR_INVALID_VALUE;
    size_t temp_needed = update ? temp_update_size(s.primitives, options->buildFlags) : temp_size(s.primitives);
    if (temp_bytes < temp_needed || (temp_needed > 0 && !temp))
        return OPTIX_ERROR_INVALID_VALUE;

    std::shared_ptr<AccelObject> obj;
    if (update) {
        obj = find_accel(output);
        if (!obj || !(obj->build_flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) || obj->kind != s.type)
            return OPTIX_ERROR_INVALID_VALUE;
    } else {
        obj = std::make_shared<AccelObject>();
        obj->kind = s.type;
        obj->build_flags = options->buildFlags;
    }
    r = obj->is_ias() ? build_ias(*obj, inputs[0], update) : build_gas(*obj, inputs, count, update);
    if (r != OPTIX_SUCCESS)
        return r;
    if (update) {
        obj->updates++;
    } else {
        obj->builds = 1;
        register_accel(output, output_bytes, obj);
    }
    *handle = output;
    for (unsigned int i = 0; i < emitted_count; ++i) {
        void *dst = (void *) (uintptr_t) emitted[i].result;
        if (!dst)
            return OPTIX_ERROR_INVALID_VALUE;
        if (emitted[i].type == OPTIX_PROPERTY_TYPE_COMPACTED_SIZE) {
            uint64_t size = compacted_size(s.primitives);
            std::memcpy(dst, &size, sizeof size);
        } else if (emitted[i].type == OPTIX_PROPERTY_TYPE_AABBS) {
            RTCBounds b;
            rtcGetSceneBounds(obj->scene, &b);
            OptixAabb box{ b.lower_x, b.lower_y, b.lower_z, b.upper_x, b.upper_y, b.upper_z };
            std::memcpy(dst, &box, sizeof box);
        } else {
            return OPTIX_ERROR_INVALID_VALUE;
        }
    }
    return OPTIX_SUCCESS;
}

OptixResult accel_compact(OptixDeviceContext context, CUstream, OptixTraversableHandle input, CUdeviceptr output,
                          size_t output_bytes, OptixTraversableHandle *handle) {
    if (!context || !handle || !output)
        return OPTIX_ERROR_INVALID_VALUE;
    std::shared_ptr<AccelObject> obj = find_accel(input);
    if (!obj || !(obj->build_flags & OPTIX_BUILD_FLAG_ALLOW_COMPACTION) ||
        output_bytes < compacted_size(obj->primitive_count))
        return OPTIX_ERROR_INVALID_VALUE;
    // The compacted copy is the same structure seen through its new buffer.
    obj->compacted = true;
    register_accel(output, output_bytes, obj);
    *handle = output;
    return OPTIX_SUCCESS;
}

AccelInfo accel_info(OptixTraversableHandle handle) {
    AccelInfo info;
    std::shared_ptr<AccelObject> obj = find_accel(handle);
    if (!obj)
        return info;
    info.valid = true;
    info.kind = (int) obj->kind;
    info.build_flags = obj->build_flags;
    info.builds = obj->builds;
    info.updates = obj->updates;
    info.compacted = obj->compacted;
    info.primitive_count = obj->primitive_count;
    return info;
}

std::vector<uint32_t> instance_record_u32(OptixTraversableHandle ias, const OptixShaderBindingTable &sbt,
                                          size_t data_offset) {
    std::vector<uint32_t> out;
    std::shared_ptr<AccelObject> obj = find_accel(ias);
    if (!obj || !obj->is_ias())
        return out;
    out.resize(obj->instances.size(), 0);
    for (size_t i = 0; i < obj->instances.size(); ++i) {
        unsigned int index = obj->instances[i].instance.sbtOffset;
        if (index >= sbt.hitgroupRecordCount || !sbt.hitgroupRecordBase)
            continue;
        const unsigned char *record = host_pointer(sbt.hitgroupRecordBase) + (size_t) index * sbt.hitgroupRecordStrideInBytes;
        std::memcpy(&out[i], record + OPTIX_SBT_RECORD_HEADER_SIZE + data_offset, sizeof(uint32_t));
    }
    return out;
}

// ------------------------------------------------------------ traversal
namespace {

/// Whether Embree's traversal takes the ray: every origin and direction
/// component finite and within the bounds that keep it in Embree's range
/// (its assertions abort the process beyond about 1.8e18, also in instance
/// space), and the extent not NaN. Other rays are misses, as on the device.
/// Branch-free, so that a packet's lanes are checked in a few instructions.
inline bool embree_accepts(const AccelObject &root, float ox, float oy, float oz, float dx, float dy, float dz,
                           float tnear, float tfar) {
    const float ol = root.origin_limit, dl = root.direction_limit;
    // Comparisons with NaN are false, so NaN components fail here as well.
    return (std::fabs(ox) <= ol) & (std::fabs(oy) <= ol) & (std::fabs(oz) <= ol) & (std::fabs(dx) <= dl) &
           (std::fabs(dy) <= dl) & (std::fabs(dz) <= dl) & (tnear == tnear) & (tfar == tfar);
}

struct Candidate {
    float t = 0.f, u = 0.f, v = 0.f;
    unsigned int hit_kind = 0;
    unsigned int attributes[8] = {};
    const GeometryInput *geometry = nullptr;
    unsigned int primitive = 0;          // index within the build input
    unsigned int instance = RTC_INVALID_GEOMETRY_ID;
};

enum AnyHitOutcome { kAccept = 0, kIgnore = 1, kTerminate = 2 };

/// What set_commit_hint() gave the thread.
struct CommitHintSlot {
    CommitHint fn = nullptr;
    const void *ctx = nullptr;
};

struct TraceState {
    const RayQuery *query = nullptr;
    LaunchContext *launch = nullptr;
    const AccelObject *root = nullptr;
    bool occluded_mode = false;
    bool direct = false;                 // tracing root's one instance's GAS itself
    bool terminated = false;
    bool committed = false;
    int anyhit_outcome = kAccept;
    Candidate best;
    DeviceState state{};                 // what this trace's programs read
    CommitHintSlot hint;                 // the calling thread's, read once per trace
    // While an intersection program runs:
    RTCRay *is_ray = nullptr;
    RTCHit *is_hit = nullptr;            // null in occluded mode
    Candidate is_candidate;
    unsigned int is_geom_id = 0;
};

struct TraceContext {
    RTCIntersectContext rtc;
    TraceState *state;
};

thread_local TraceState *current_trace = nullptr;

thread_local CommitHintSlot commit_hint;

const InstanceEntry *instance_of(const TraceState &s, unsigned int instance) {
    if (instance == RTC_INVALID_GEOMETRY_ID || !s.root->is_ias() || instance >= s.root->instances.size())
        return nullptr;
    return &s.root->instances[instance];
}

void to_object(const InstanceEntry *inst, const float *p, float w, float *out) {
    if (!inst) {
        out[0] = p[0], out[1] = p[1], out[2] = p[2];
        return;
    }
    const float *m = inst->inverse;
    for (int r = 0; r < 3; ++r)
        out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3] * w;
}

unsigned int sbt_gas_index(const Candidate &c) { return c.geometry->first_sbt_index + c.geometry->local_record(c.primitive); }

/// Hit-group record of a candidate by OptiX's rule: SBT offset + stride x
/// GAS index + the instance's SBT offset. Out of range fails the launch.
CUdeviceptr hit_record(const TraceState &s, const Candidate &c) {
    const LaunchContext *launch = s.launch;
    if (!launch)
        return 0;
    const InstanceEntry *inst = instance_of(s, c.instance);
    uint64_t index = (uint64_t) s.query->sbt_offset + (uint64_t) s.query->sbt_stride * sbt_gas_index(c) +
                     (inst ? inst->instance.sbtOffset : 0u);
    if (index >= launch->sbt.hitgroupRecordCount || !launch->sbt.hitgroupRecordBase) {
        launch->failed->store(true);
        return 0;
    }
    return launch->sbt.hitgroupRecordBase + index * launch->sbt.hitgroupRecordStrideInBytes;
}

void set_hit_state(TraceState &s, const Candidate &c, CUdeviceptr record) {
    DeviceState &d = s.state;
    const InstanceEntry *inst = instance_of(s, c.instance);
    d.primitive_index = c.primitive + c.geometry->primitive_index_offset;
    d.instance_id = inst ? inst->instance.instanceId : 0u;
    d.instance_index = inst ? c.instance : 0u;
    d.sbt_gas_index = sbt_gas_index(c);
    d.hit_kind = c.hit_kind;
    d.barycentrics[0] = c.u;
    d.barycentrics[1] = c.v;
    std::memcpy(d.attributes, c.attributes, sizeof d.attributes);
    d.tmax = c.t;
    to_object(inst, d.world_origin, 1.f, d.object_origin);
    to_object(inst, d.world_direction, 0.f, d.object_direction);
    d.gas_handle = c.geometry->owner->handle;
    d.sbt_data = record ? record + OPTIX_SBT_RECORD_HEADER_SIZE : 0;
}

void run_program(TraceState &s, ProgramFn fn) {
    DeviceState *&current = current_device_state();
    DeviceState *const saved_state = current;
    TraceState *const saved_trace = current_trace;
    current = &s.state;
    current_trace = &s;
    fn();
    current = saved_state;
    current_trace = saved_trace;
}

/// OptiX's handling of a candidate that passed the primitive test: any-hit
/// enablement by geometry, instance and ray flags (later ones override), the
/// any-hit program, and commitment. True when the candidate is committed.
bool consider(TraceState &s, const Candidate &c) {
    if (s.terminated)
        return false;
    const InstanceEntry *inst = instance_of(s, c.instance);
    unsigned int rf = s.query->ray_flags;
    bool anyhit = !(c.geometry->flags(c.primitive) & OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT);
    if (inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_DISABLE_ANYHIT))
        anyhit = false;
    if (inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_ENFORCE_ANYHIT))
        anyhit = true;
    if (rf & OPTIX_RAY_FLAG_DISABLE_ANYHIT)
        anyhit = false;
    if (rf & OPTIX_RAY_FLAG_ENFORCE_ANYHIT)
        anyhit = true;
    if (((rf & OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT) && !anyhit) || ((rf & OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT) && anyhit))
        return false;
    if (anyhit && s.launch) {
        CUdeviceptr record = hit_record(s, c);
        const SbtHeader *h = sbt_header(record);
        if (h && h->fn[kAnyHit]) {
            const int calls = (c.geometry->flags(c.primitive) & OPTIX_GEOMETRY_FLAG_REQUIRE_SINGLE_ANYHIT_CALL)
                                  ? 1
                                  : std::max(1, anyhit_calls.load());
            for (int call = 0; call < calls; ++call) {
                DeviceState saved = s.state;
                set_hit_state(s, c, record);
                s.anyhit_outcome = kAccept;
                run_program(s, h->fn[kAnyHit]);
                s.state = saved;
                if (s.anyhit_outcome != kIgnore)
                    break;
            }
            if (s.anyhit_outcome == kIgnore)
                return false;
            if (s.anyhit_outcome == kTerminate)
                s.terminated = true;
        }
    }
    s.best = c;
    s.committed = true;
    if (s.hint.fn && c.geometry->triangles)
        s.hint.fn(s.hint.ctx, inst ? inst->instance.instanceId : 0u, c.primitive + c.geometry->primitive_index_offset);
    if (rf & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT)
        s.terminated = true;
    return true;
}

void triangle_filter(const RTCFilterFunctionNArguments *args) {
    if (args->valid[0] == 0)
        return;
    TraceState &s = *((TraceContext *) args->context)->state;
    const GeometryInput &g = *(const GeometryInput *) args->geometryUserPtr;
    if (!g.triangles)
        return;
    const RTCRay &ray = *(const RTCRay *) args->ray;
    const RTCHit &hit = *(const RTCHit *) args->hit;
    Candidate c;
    c.t = ray.tfar;  // Embree sets the candidate distance before filtering
    c.u = hit.u;
    c.v = hit.v;
    c.geometry = &g;
    c.primitive = hit.primID;
    c.instance = s.direct ? s.root->direct_instance : hit.instID[0];
    const InstanceEntry *inst = instance_of(s, c.instance);
    unsigned int rf = s.query->ray_flags;
    constexpr unsigned int kFacingCull =
        OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES;
    // Only programs and culling look at the facing, so a recorded trace
    // without culling flags leaves the hit kind unset.
    if (!s.launch && !(rf & kFacingCull)) {
        if (!consider(s, c))
            args->valid[0] = 0;
        return;
    }

    // Facing: front when the ray meets the counter-clockwise side. Embree's
    // hit holds the face normal, (p1 - p0) x (p2 - p0) up to its length, in
    // the space of the ray it filters (object space inside an instance), so
    // the triangle's vertices need not be read for it.
    bool front = hit.Ng_x * ray.dir_x + hit.Ng_y * ray.dir_y + hit.Ng_z * ray.dir_z < 0.f;
    if (inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING))
        front = !front;
    c.hit_kind = front ? OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE : OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;

    bool may_cull = !(g.flags(c.primitive) & OPTIX_GEOMETRY_FLAG_DISABLE_TRIANGLE_FACE_CULLING) &&
                    !(inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING));
    if (may_cull && (((rf & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) && !front) ||
                     ((rf & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) && front))) {
        args->valid[0] = 0;
        return;
    }
    if (!consider(s, c))
        args->valid[0] = 0;
}

/// Runs the intersection program of a custom primitive, whose reports come
/// back through report_intersection().
void run_intersection(TraceState &s, const GeometryInput &g, unsigned int prim, unsigned int instance,
                      unsigned int geom_id, RTCRay *ray, RTCHit *hit) {
    if (s.terminated || !s.launch)
        return;
    Candidate c;
    c.geometry = &g;
    c.primitive = prim;
    c.instance = instance;
    CUdeviceptr record = hit_record(s, c);
    const SbtHeader *h = sbt_header(record);
    if (!h || !h->fn[kIntersection])
        return;
    DeviceState saved = s.state;
    set_hit_state(s, c, record);
    s.state.tmin = ray->tnear;
    s.state.tmax = ray->tfar;
    s.state.hit_kind = 0;
    s.is_ray = ray;
    s.is_hit = hit;
    s.is_candidate = c;
    s.is_geom_id = geom_id;
    run_program(s, h->fn[kIntersection]);
    s.is_ray = nullptr;
    s.is_hit = nullptr;
    s.state = saved;
}

void custom_intersect(const RTCIntersectFunctionNArguments *args) {
    if (args->valid[0] == 0)
        return;
    TraceState &s = *((TraceContext *) args->context)->state;
    RTCRayHit *rh = (RTCRayHit *) args->rayhit;
    run_intersection(s, *(const GeometryInput *) args->geometryUserPtr, args->primID, args->context->instID[0],
                     args->geomID, &rh->ray, &rh->hit);
}

void custom_occluded(const RTCOccludedFunctionNArguments *args) {
    if (args->valid[0] == 0)
        return;
    TraceState &s = *((TraceContext *) args->context)->state;
    run_intersection(s, *(const GeometryInput *) args->geometryUserPtr, args->primID, args->context->instID[0],
                     args->geomID, (RTCRay *) args->ray, nullptr);
}

/// The miss record of a ray by OptiX's rule and its header when it holds a
/// program; an index past the SBT's miss records fails the launch.
const SbtHeader *miss_header(const RayQuery &q, LaunchContext &launch, CUdeviceptr &record) {
    if (q.miss_index >= launch.sbt.missRecordCount || !launch.sbt.missRecordBase) {
        if (launch.sbt.missRecordCount > 0 || q.miss_index > 0)
            launch.failed->store(true);
        return nullptr;
    }
    record = launch.sbt.missRecordBase + (uint64_t) q.miss_index * launch.sbt.missRecordStrideInBytes;
    const SbtHeader *h = sbt_header(record);
    return h && h->fn[0] ? h : nullptr;
}

void run_closest_hit_or_miss(TraceState &s) {
    const RayQuery &q = *s.query;
    LaunchContext &launch = *s.launch;
    if (s.committed) {
        if (q.ray_flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT)
            return;
        CUdeviceptr record = hit_record(s, s.best);
        const SbtHeader *h = sbt_header(record);
        if (h && h->fn[kClosestHit]) {
            set_hit_state(s, s.best, record);
            run_program(s, h->fn[kClosestHit]);
        }
        return;
    }
    CUdeviceptr record;
    if (const SbtHeader *h = miss_header(q, launch, record)) {
        s.state.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
        s.state.tmax = q.tmax;
        run_program(s, h->fn[0]);
    }
}

/// The ray's part of the state its programs read.
void ray_state(DeviceState &d, const RayQuery &q, const DeviceState *caller) {
    if (caller) {
        std::memcpy(d.launch_index, caller->launch_index, sizeof d.launch_index);
        std::memcpy(d.launch_dims, caller->launch_dims, sizeof d.launch_dims);
    }
    std::memcpy(d.world_origin, q.origin, sizeof d.world_origin);
    std::memcpy(d.world_direction, q.direction, sizeof d.world_direction);
    std::memcpy(d.object_origin, q.origin, sizeof d.object_origin);
    std::memcpy(d.object_direction, q.direction, sizeof d.object_direction);
    d.tmin = q.tmin;
    d.tmax = q.tmax;
    d.time = q.time;
    d.ray_flags = q.ray_flags;
    d.ray_mask = q.mask;
    d.payload = q.payload;
    d.payload_count = q.payload_count;
}

/// The state a trace's programs read, before traversal.
void begin_trace(TraceState &s, const RayQuery &q, LaunchContext *launch) {
    s.query = &q;
    s.launch = launch;
    s.hint = commit_hint;
    ray_state(s.state, q, current_device_state());
}

/// The miss program of a launch's ray that met nothing, without the state
/// of a traversal (no hit program can run on a miss).
void run_miss(const RayQuery &q, LaunchContext &launch) {
    CUdeviceptr record;
    const SbtHeader *h = miss_header(q, launch, record);
    if (!h)
        return;
    DeviceState *&current = current_device_state();
    DeviceState *const caller = current;
    DeviceState d{};
    ray_state(d, q, caller);
    d.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
    TraceState *const saved_trace = current_trace;
    current = &d;
    current_trace = nullptr;
    h->fn[0]();
    current = caller;
    current_trace = saved_trace;
}

/// A launch's ray whose outcome is only whether it hits: it ends at its
/// first hit, runs neither an any-hit nor a closest-hit program, and no rule
/// looks at its candidates. Only its miss program can run.
bool launch_ray_hit_only(unsigned int rf) {
    constexpr unsigned int kNeeded =
        OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT | OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    constexpr unsigned int kCandidateRules =
        OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES |
        OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT |
        OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT;
    return (rf & kNeeded) == kNeeded && !(rf & kCandidateRules);
}

/// The GAS of `root`'s one untransformed instance when it holds triangles
/// (no intersection program needs the instance level), else null.
const AccelObject *direct_triangles(const AccelObject &root) {
    const AccelObject *child = root.direct_child;
    return child && child->scene && child->kind == OPTIX_BUILD_INPUT_TYPE_TRIANGLES ? child : nullptr;
}

} // namespace

HitResult trace_ray(const RayQuery &q, LaunchContext *launch) {
    const AccelObject *root = accel_from_handle(q.handle);
    // A launch's hit-only ray into an IAS of one untransformed triangle GAS
    // is Embree's occlusion query in that GAS, as in recorded traces, with
    // the instance's visibility mask applied here; the state its miss
    // program reads is made only when it misses.
    const AccelObject *direct = root ? root->direct_child : nullptr;
    if (launch && direct && direct->scene && direct->kind == OPTIX_BUILD_INPUT_TYPE_TRIANGLES &&
        launch_ray_hit_only(q.ray_flags) &&
        embree_accepts(*root, q.origin[0], q.origin[1], q.origin[2], q.direction[0], q.direction[1],
                       q.direction[2], q.tmin, q.tmax)) {
        bool hit = false;
        if ((q.mask & root->direct_mask) != 0) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRay ray;
            ray.org_x = q.origin[0], ray.org_y = q.origin[1], ray.org_z = q.origin[2];
            ray.dir_x = q.direction[0], ray.dir_y = q.direction[1], ray.dir_z = q.direction[2];
            ray.tnear = q.tmin;
            ray.tfar = q.tmax;
            ray.time = q.time;
            ray.mask = 0xFFFFFFFFu;
            ray.id = 0;
            ray.flags = 0;
            rtcOccluded1(direct->scene, &ctx, &ray);
            // A negative extent reads as occluded to Embree: it meets nothing.
            hit = q.tmax >= 0.f && ray.tfar < 0.f;
        }
        if (!hit)
            run_miss(q, *launch);
        return HitResult{ hit };
    }
    TraceState s;
    begin_trace(s, q, launch);

    if (q.handle && !root && launch)
        launch->failed->store(true);
    // A ray Embree refuses is a miss: no any-hit or closest-hit program runs
    // for it, the miss program does (as for any ray that hits nothing).
    bool accepted = root && embree_accepts(*root, q.origin[0], q.origin[1], q.origin[2], q.direction[0],
                                           q.direction[1], q.direction[2], q.tmin, q.tmax);
    // An IAS of one untransformed instance over triangles is traced in the
    // instance's GAS (Embree's instance level would only move the ray into
    // the same space), its visibility mask tested here and the instance
    // named by the filter.
    const AccelObject *gas = root && accepted ? direct_triangles(*root) : nullptr;
    if (gas && !(q.mask & root->direct_mask))
        accepted = false;
    if (root && root->scene && accepted) {
        s.root = root;
        s.direct = gas != nullptr;
        s.occluded_mode = (q.ray_flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT) != 0;
        TraceContext ctx;
        rtcInitIntersectContext(&ctx.rtc);
        ctx.state = &s;
        constexpr unsigned int kCullFlags =
            OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES |
            OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT | OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT;
        // Without programs and culling every candidate is accepted, so a query
        // that only asks whether something was hit needs no call per
        // candidate (a launch's hit-only ray included). Closest-hit queries
        // keep the filter even then: Embree breaks ties between equal
        // distances differently without one.
        const bool hit_only = launch ? launch_ray_hit_only(q.ray_flags) : q.hit_only;
        bool filter = (q.ray_flags & kCullFlags) || !s.occluded_mode || !hit_only;
        ctx.rtc.filter = filter ? &triangle_filter : nullptr;
        RTCRay ray;
        ray.org_x = q.origin[0], ray.org_y = q.origin[1], ray.org_z = q.origin[2];
        ray.dir_x = q.direction[0], ray.dir_y = q.direction[1], ray.dir_z = q.direction[2];
        ray.tnear = q.tmin;
        ray.tfar = q.tmax;
        ray.time = q.time;
        // Visibility masks apply to instances only.
        ray.mask = root->is_ias() && !gas ? q.mask : 0xFFFFFFFFu;
        ray.id = 0;
        ray.flags = 0;
        RTCScene target = gas ? gas->scene : root->scene;
        if (s.occluded_mode) {
            rtcOccluded1(target, &ctx.rtc, &ray);
            // Embree leaves a ray with a negative extent alone (it reads it
            // as occluded already): it meets nothing.
            if (!filter) {
                const bool hit = q.tmax >= 0.f && ray.tfar < 0.f;
                if (launch && !hit)
                    run_closest_hit_or_miss(s);
                return HitResult{ hit };
            }
        } else {
            RTCRayHit rh;
            rh.ray = ray;
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
            rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(target, &ctx.rtc, &rh);
        }
    }
    HitResult r;
    if (s.committed) {
        const InstanceEntry *inst = instance_of(s, s.best.instance);
        r.hit = true;
        r.t = s.best.t;
        r.u = s.best.u;
        r.v = s.best.v;
        r.primitive = s.best.primitive + s.best.geometry->primitive_index_offset;
        r.geometry = s.best.geometry->input_index;
        r.instance_index = inst ? s.best.instance : ~0u;
    }
    if (launch)
        run_closest_hit_or_miss(s);
    return r;
}

// ------------------------------------------------------------ device calls of programs
void set_commit_hint(CommitHint fn, const void *ctx) { commit_hint = CommitHintSlot{ fn, ctx }; }

bool report_intersection(float t, unsigned int hit_kind, const unsigned int *attributes, unsigned int count) {
    TraceState *s = current_trace;
    if (!s || !s->is_ray || s->terminated)
        return false;
    RTCRay &ray = *s->is_ray;
    if (!(t >= ray.tnear && t <= ray.tfar))
        return false;
    Candidate c = s->is_candidate;
    c.t = t;
    c.hit_kind = hit_kind;
    std::memset(c.attributes, 0, sizeof c.attributes);
    for (unsigned int i = 0; i < count && i < 8; ++i)
        c.attributes[i] = attributes[i];
    DeviceState saved = s->state;
    bool committed = consider(*s, c);
    s->state = saved;
    if (!committed)
        return false;
    if (s->is_hit) {
        ray.tfar = t;
        s->is_hit->u = 0.f;
        s->is_hit->v = 0.f;
        s->is_hit->Ng_x = 0.f;
        s->is_hit->Ng_y = 0.f;
        s->is_hit->Ng_z = 1.f;
        s->is_hit->primID = c.primitive;
        s->is_hit->geomID = s->is_geom_id;
        s->is_hit->instID[0] = c.instance;
    } else {
        ray.tfar = -std::numeric_limits<float>::infinity();
    }
    s->state.tmax = t;
    return true;
}

void ignore_intersection() {
    if (current_trace)
        current_trace->anyhit_outcome = kIgnore;
}

void terminate_ray() {
    if (current_trace)
        current_trace->anyhit_outcome = kTerminate;
}

// ------------------------------------------------------------ recorded traces
namespace {

/// Lane `i` of a packet field, or the field itself for single rays.
template <typename T, size_t N> inline T &lane(T (&field)[N], int i) { return field[i]; }
template <typename T> inline T &lane(T &field, int) { return field; }

inline void embree_intersect(const int *, RTCScene s, RTCIntersectContext *c, RTCRayHit *rh) { rtcIntersect1(s, c, rh); }
inline void embree_intersect(const int *v, RTCScene s, RTCIntersectContext *c, RTCRayHit4 *rh) { rtcIntersect4(v, s, c, rh); }
inline void embree_intersect(const int *v, RTCScene s, RTCIntersectContext *c, RTCRayHit8 *rh) { rtcIntersect8(v, s, c, rh); }
inline void embree_intersect(const int *v, RTCScene s, RTCIntersectContext *c, RTCRayHit16 *rh) { rtcIntersect16(v, s, c, rh); }
inline void embree_occluded(const int *, RTCScene s, RTCIntersectContext *c, RTCRay *r) { rtcOccluded1(s, c, r); }
inline void embree_occluded(const int *v, RTCScene s, RTCIntersectContext *c, RTCRay4 *r) { rtcOccluded4(v, s, c, r); }
inline void embree_occluded(const int *v, RTCScene s, RTCIntersectContext *c, RTCRay8 *r) { rtcOccluded8(v, s, c, r); }
inline void embree_occluded(const int *v, RTCScene s, RTCIntersectContext *c, RTCRay16 *r) { rtcOccluded16(v, s, c, r); }

/// Ray flags whose rules look at each candidate (culling by facing or by
/// any-hit enablement): rays with them go through the stand-in's filter.
constexpr unsigned int kCandidateRuleFlags =
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES |
    OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT | OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT;

/// The build input a hit of Embree's names (geometry id = input index,
/// instance id = instance index), or null.
const GeometryInput *hit_input(const AccelObject &root, unsigned int instance, unsigned int geometry) {
    const AccelObject *gas = &root;
    if (root.is_ias()) {
        if (instance >= root.instances.size() || !root.instances[instance].child)
            return nullptr;
        gas = root.instances[instance].child.get();
    }
    return geometry < gas->inputs.size() ? gas->inputs[geometry].get() : nullptr;
}

/// One ray at a time through trace_ray: for rays whose flags need the rules
/// applied per candidate. Lanes whose `active` is 0 are left as they are.
template <typename RayHitW, int W> void trace_lanes(const int *active, const OptixTraversableHandle handle,
                                                    RayHitW *rh, bool shadow) {
    auto &ray = rh->ray;
    for (int i = 0; i < W; ++i) {
        if (active[i] == 0)
            continue;
        RayQuery q;
        q.handle = handle;
        q.origin[0] = lane(ray.org_x, i), q.origin[1] = lane(ray.org_y, i), q.origin[2] = lane(ray.org_z, i);
        q.direction[0] = lane(ray.dir_x, i), q.direction[1] = lane(ray.dir_y, i), q.direction[2] = lane(ray.dir_z, i);
        q.tmin = lane(ray.tnear, i);
        q.tmax = lane(ray.tfar, i);
        q.time = lane(ray.time, i);
        q.mask = lane(ray.mask, i);
        q.ray_flags = lane(ray.flags, i);
        if (shadow)
            q.ray_flags |= OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
        q.hit_only = shadow;
        HitResult r = trace_ray(q, nullptr);
        if (shadow) {
            if (r.hit)
                lane(ray.tfar, i) = -std::numeric_limits<float>::infinity();
            continue;
        }
        if (r.hit) {
            lane(ray.tfar, i) = r.t;
            lane(rh->hit.u, i) = r.u;
            lane(rh->hit.v, i) = r.v;
            lane(rh->hit.primID, i) = r.primitive;
            lane(rh->hit.geomID, i) = r.geometry;
            lane(rh->hit.instID[0], i) = r.instance_index == ~0u ? RTC_INVALID_GEOMETRY_ID : r.instance_index;
        }
    }
}

/// The trace function of recorded Dr.Jit traces, for packets of W rays (one
/// ray for W = 1, where `valid` is null). Rays Embree refuses are misses and
/// never reach it; the others go to Embree with the filter off, unless their
/// flags need the per-candidate rules.
template <typename RayHitW, int W, bool Shadow> void jit_trace(const int *valid, void *scene, RayHitW *rh) {
    const OptixTraversableHandle handle = ((const JitTraceScene *) scene)->handle;
    const AccelObject *root = accel_from_handle(handle);
    auto &ray = rh->ray;
    if constexpr (!Shadow) {
        for (int i = 0; i < W; ++i) {
            lane(rh->hit.geomID, i) = RTC_INVALID_GEOMETRY_ID;
            lane(rh->hit.primID, i) = RTC_INVALID_GEOMETRY_ID;
            lane(rh->hit.instID[0], i) = RTC_INVALID_GEOMETRY_ID;
        }
    }
    if (!root || !root->scene) {
        if constexpr (Shadow)
            for (int i = 0; i < W; ++i)
                lane(ray.tfar, i) = lane(ray.tfar, i) < 0.f ? 0.f : lane(ray.tfar, i);
        return;
    }
    // An IAS of one untransformed instance is traced in its GAS, with the
    // instance's visibility mask applied here.
    const AccelObject *direct = root->direct_child;
    const unsigned int instance_mask = direct ? root->direct_mask : ~0u;
    const int mask_free = direct ? 0 : 1;
    const float ol = root->origin_limit, dl = root->direction_limit;
    alignas(64) int active[W];
    unsigned int flags = 0;
    int any = 0;
    for (int i = 0; i < W; ++i) {
        // Comparisons with NaN are false, so NaN components fail as well
        // (embree_accepts, written out so that the lanes are checked together).
        int ok = (std::fabs(lane(ray.org_x, i)) <= ol) & (std::fabs(lane(ray.org_y, i)) <= ol) &
                 (std::fabs(lane(ray.org_z, i)) <= ol) & (std::fabs(lane(ray.dir_x, i)) <= dl) &
                 (std::fabs(lane(ray.dir_y, i)) <= dl) & (std::fabs(lane(ray.dir_z, i)) <= dl) &
                 (lane(ray.tnear, i) == lane(ray.tnear, i)) & (lane(ray.tfar, i) == lane(ray.tfar, i)) &
                 (((lane(ray.mask, i) & instance_mask) != 0) | mask_free);
        if (valid)
            ok &= valid[i] != 0;
        if constexpr (Shadow) {
            // A negative extent reads as "occluded" (the caller tests tfar <
            // 0), and Embree takes it as already occluded: such a ray meets
            // nothing, so it is not traced and its extent becomes 0.
            const int negative = lane(ray.tfar, i) < 0.f;
            lane(ray.tfar, i) = negative ? 0.f : lane(ray.tfar, i);
            ok &= !negative;
        }
        active[i] = -ok;
        flags |= lane(ray.flags, i) & (0u - (unsigned int) ok);
        any |= ok;
    }
    if (!any)
        return;
    // A closest-hit query that ends at the first hit still reports that hit,
    // which only the filter sees.
    if ((flags & kCandidateRuleFlags) || (!Shadow && (flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT))) {
        trace_lanes<RayHitW, W>(active, handle, rh, Shadow);
        return;
    }
    // Visibility masks apply to instances only; Embree's flags field is
    // reserved (it carried OptiX's flags into this call).
    const unsigned int mask_or = root->is_ias() && !direct ? 0u : ~0u;
    for (int i = 0; i < W; ++i) {
        lane(ray.mask, i) |= mask_or;
        lane(ray.flags, i) = 0;
    }
    RTCScene target = direct ? direct->scene : root->scene;
    // Custom primitives reach their callbacks with this context; without a
    // launch they run nothing (as in trace_ray) and only read the state.
    static const TraceState kNoLaunch{};
    TraceContext ctx;
    rtcInitIntersectContext(&ctx.rtc);
    ctx.state = const_cast<TraceState *>(&kNoLaunch);
    if constexpr (Shadow) {
        embree_occluded(active, target, &ctx.rtc, &ray);
    } else {
        embree_intersect(active, target, &ctx.rtc, rh);
        if (direct) {
            for (int i = 0; i < W; ++i)
                if (lane(rh->hit.geomID, i) != RTC_INVALID_GEOMETRY_ID)
                    lane(rh->hit.instID[0], i) = root->direct_instance;
            if (!direct->has_index_offsets)
                return;
        }
        for (int i = 0; i < W; ++i) {
            unsigned int geometry = lane(rh->hit.geomID, i);
            if (geometry == RTC_INVALID_GEOMETRY_ID)
                continue;
            const GeometryInput *g = hit_input(*root, lane(rh->hit.instID[0], i), geometry);
            if (g)
                lane(rh->hit.primID, i) += g->primitive_index_offset;
        }
    }
}

template <typename RayHitW, int W, bool Shadow>
void jit_trace_packet(const int *valid, void *scene, RTCIntersectContext *, RayHitW *rh) {
    jit_trace<RayHitW, W, Shadow>(valid, scene, rh);
}

template <bool Shadow> void jit_trace_single(void *scene, RTCIntersectContext *, RTCRayHit *rh) {
    jit_trace<RTCRayHit, 1, Shadow>(nullptr, scene, rh);
}

} // namespace

void *jit_trace_function(uint32_t width, bool shadow) {
    switch (width) {
        case 1: return shadow ? (void *) &jit_trace_single<true> : (void *) &jit_trace_single<false>;
        case 4: return shadow ? (void *) &jit_trace_packet<RTCRayHit4, 4, true> : (void *) &jit_trace_packet<RTCRayHit4, 4, false>;
        case 8: return shadow ? (void *) &jit_trace_packet<RTCRayHit8, 8, true> : (void *) &jit_trace_packet<RTCRayHit8, 8, false>;
        case 16: return shadow ? (void *) &jit_trace_packet<RTCRayHit16, 16, true> : (void *) &jit_trace_packet<RTCRayHit16, 16, false>;
        default: return nullptr;
    }
}

} // namespace zarn::optix_standin
