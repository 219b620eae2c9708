// Acceleration structures of the OptiX stand-in, over Embree 3: GAS builds
// of triangles and custom primitives, IAS builds, updates and compaction,
// the registry that finds a structure by its handle, and the host entry
// points the function table and the tests call.
#include "optix_standin_internal.h"

#include "platform/triangle_area.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zarn::optix_standin {

namespace {
bool embree_device_traces(RTCDevice device);
} // namespace

RTCDevice embree_device() {
    // ZARN_EMBREE_CONFIG goes to Embree as it is ("max_isa=avx2",
    // "verbose=1"): a machine can then check the kernels another CPU picks.
    // The device is made once, and so is a refusal: every later build gets
    // the same error (Embree may make a device from a value it refused a
    // moment before).
    struct Made {
        RTCDevice device = nullptr;
        std::string error;
    };
    static const Made made = [] {
        Made m;
        const char *config = std::getenv("ZARN_EMBREE_CONFIG");
        const bool set = config && *config;
        m.device = rtcNewDevice(set ? config : nullptr);
        if (!set)
            return m;
        if (!m.device) {
            m.error = std::string("Invalid ZARN_EMBREE_CONFIG: Embree made no device from '") + config + "'.";
        } else if (!embree_device_traces(m.device)) {
            // Embree takes keys whose values it cannot act on (an unknown
            // "tri_accel" gives scenes every ray misses, without an error).
            rtcReleaseDevice(m.device);
            m.device = nullptr;
            m.error = std::string("Invalid ZARN_EMBREE_CONFIG: Embree's device from '") + config + "' does not trace.";
        }
        return m;
    }();
    if (!made.error.empty())
        throw std::runtime_error(made.error);
    return made.device;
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
// address is its handle. Its Embree objects are owned here until that memory
// is freed (release_accel) or, for memory freed past the target's allocator,
// until another structure is built over (part of) it: the driver has no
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

} // namespace

std::shared_ptr<void> release_accel(CUdeviceptr buffer) {
    AccelRegistry &r = accel_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.entries.find(buffer);
    if (it == r.entries.end())
        return nullptr;
    std::shared_ptr<void> object = std::move(it->second.second);
    r.entries.erase(it);
    return object;
}

namespace {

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
    if (update && (nt != g.primitive_count || (size_t) (nv + 1) * 3 + 4 != g.vertices.size()))
        return OPTIX_ERROR_INVALID_VALUE;
    if (nv > 0 && (!a.vertexBuffers || !a.vertexBuffers[0]))
        return OPTIX_ERROR_INVALID_VALUE;
    // One more vertex, not a number, for the triangles without area (below);
    // Embree may read 16 bytes past the last vertex.
    g.vertices.resize((size_t) (nv + 1) * 3 + 4, 0.f);
    for (int r = 0; r < 3; ++r)
        g.vertices[(size_t) nv * 3 + r] = std::numeric_limits<float>::quiet_NaN();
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
    // OptiX meets no triangle without area. Embree's test, given corners on
    // a line to their rounding, finds hits beside them at any distance: it
    // gets such a triangle on the vertex that is not a number, which its
    // build leaves out as invalid. (As a point it would still have bounds,
    // and instances whose bounds are all one point abort Embree's top-level
    // build.) An update that gives a triangle area again or takes it away
    // changes the index buffer Embree reads.
    std::vector<uint8_t> no_area(nt, 0);
    for (uint64_t t = 0; t < nt; ++t) {
        uint32_t *f = &g.indices[3 * t];
        if (platform::triangle_without_area(&g.vertices[3 * f[0]], &g.vertices[3 * f[1]], &g.vertices[3 * f[2]])) {
            no_area[t] = 1;
            f[0] = f[1] = f[2] = nv;
        }
    }
    g.indices_changed = update && no_area != g.no_area;
    g.no_area = std::move(no_area);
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

// Triangle candidates go through the filter of the query's context rather
// than one of the geometry, so that a query that can do without it runs
// Embree's traversal without a call per candidate. Embree's default test
// lets rays aimed exactly at shared edges and vertices of a closed mesh slip
// through (about 15% of them); the robust mode closes the edges, as OptiX's
// watertight test does, at the price of about a fifth of Embree's trace
// speed. It does not close the vertices: a ray that passes one within a float32
// step of its length may still slip between the faces around it, as the
// signs of the edge products there are rounding noise taken face by face
// (up to 0.4% of rays aimed through a sphere's vertices, docs/accuracy.md).
// On the rough terrain of bench/bench_ray_queries.py, merely finding the
// rays that pass near a vertex cost 4 to 21% of Embree's trace (a second
// query of the vertices after a miss) or up to 78% (the vertices in the
// scene, for closest hits), and our own triangle test 2.6 times it.
constexpr RTCSceneFlags kSceneFlags =
    (RTCSceneFlags) ((int) RTC_SCENE_FLAG_ROBUST | (int) RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);

/// Whether a scene of `device` built as the structures are shows one ray the
/// triangle straight ahead of it, to the closest-hit and the occlusion
/// query. Runs once per process, when the device is made.
bool embree_device_traces(RTCDevice device) {
    RTCScene scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto *v = (float *) rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, 3);
    auto *f = (unsigned int *) rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, 1);
    bool traces = false;
    if (scene && g && v && f) {
        const float corners[9] = { -1, -1, 1, 1, -1, 1, 0, 1, 1 };
        std::memcpy(v, corners, sizeof corners);
        f[0] = 0, f[1] = 1, f[2] = 2;
        rtcSetSceneFlags(scene, kSceneFlags);
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
        rtcCommitGeometry(g);
        rtcAttachGeometryByID(scene, g, 0);
        rtcCommitScene(scene);

        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        RTCRayHit rh{};
        rh.ray.dir_z = 1.f;
        rh.ray.tfar = std::numeric_limits<float>::infinity();
        rh.ray.mask = 0xFFFFFFFFu;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &ctx, &rh);
        RTCRay ray = rh.ray;
        ray.tfar = std::numeric_limits<float>::infinity();
        rtcOccluded1(scene, &ctx, &ray);
        traces = rh.hit.geomID == 0 && rh.hit.primID == 0 && std::fabs(rh.ray.tfar - 1.f) < 1e-6f &&
                 ray.tfar < 0.f && rtcGetDeviceError(device) == RTC_ERROR_NONE;
    }
    if (g)
        rtcReleaseGeometry(g);
    if (scene)
        rtcReleaseScene(scene);
    return traces;
}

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
            if (g->indices_changed)
                rtcUpdateGeometryBuffer(g->geometry, RTC_BUFFER_TYPE_INDEX, 0);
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

} // namespace zarn::optix_standin
