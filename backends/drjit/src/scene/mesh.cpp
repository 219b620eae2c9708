#include "scene/mesh.h"
#include "platform/cuda_utils.h"

#include <drjit-core/jit.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zarn {

namespace {

[[noreturn]] void throw_index_out_of_range(const char *caller, const char *what, int64_t value,
                                           int64_t count, const char *unit) {
    throw std::runtime_error(std::string(caller) + "(): " + what + " " + std::to_string(value) +
                             " is out of range for " + std::to_string(count) + " " + unit + ".");
}

/// The three columns of an index triplet array on the host. The columns
/// must all have `lanes` lanes: a shorter one would leave host entries that
/// no device value backs.
std::array<std::vector<int32_t>, 3> triplets_to_host(Vector3i &triplets, size_t lanes, const char *caller,
                                                     const char *name) {
    for (int j = 0; j < 3; ++j)
        if (triplets[j].size() != lanes)
            throw std::runtime_error(std::string(caller) + "(): the three components of " + name +
                                     " must have the same number of lanes.");
    std::array<std::vector<int32_t>, 3> host;
    for (int j = 0; j < 3; ++j)
        host[j] = download_uint32_array(triplets[j]);
    return host;
}

/// Largest index in `host`, after refusing any index outside [0, count).
int32_t check_host_indices(const std::array<std::vector<int32_t>, 3> &host, int32_t count, const char *caller,
                           const char *what, const char *unit) {
    int32_t largest = -1;
    for (const std::vector<int32_t> &column : host)
        for (int32_t v : column) {
            if (v < 0 || v >= count)
                throw_index_out_of_range(caller, what, v, count, unit);
            largest = std::max(largest, v);
        }
    return largest;
}

/// Host memory from Dr.Jit's allocator: its cache keeps the pages between
/// meshes, where fresh ones would each fault on first use.
template <typename T> class HostScratch {
public:
    HostScratch() = default;
    explicit HostScratch(size_t n) { resize(n); }
    ~HostScratch() { release(); }
    HostScratch(const HostScratch &) = delete;
    HostScratch &operator=(const HostScratch &) = delete;
    HostScratch(HostScratch &&o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

    void resize(size_t n) {
        release();
        data_ = (T *) jit_malloc(JitBackend::None, std::max<size_t>(n, 1) * sizeof(T));
        size_ = n;
    }
    T *data() const { return data_; }
    size_t size() const { return size_; }
    T &operator[](size_t i) const { return data_[i]; }

private:
    void release() {
        if (data_)
            jit_free(data_);
        data_ = nullptr;
        size_ = 0;
    }
    T *data_ = nullptr;
    size_t size_ = 0;
};

struct EdgeTopologyHost {
    HostScratch<int32_t> v0, v1, face0, face1, opposite;
};

/// Holders of one vertex pair up to which every pair of them gets a record.
/// Beyond it the pairs would grow with the square of the holders: scanned and
/// merged data stack thousands of coincident faces on one edge, whose records
/// would fill the memory. Such an edge pairs its first holder with each of the
/// others, the first k - 1 records of the full list, so that every holder is
/// still reached and the records grow with the faces.
constexpr size_t kAllPairsHolders = 4;

/// Records of a vertex pair held by k sides.
inline size_t pair_records(size_t k) {
    return k == 1 ? 1 : k <= kAllPairsHolders ? k * (k - 1) / 2 : k - 1;
}

EdgeTopologyHost build_edge_topology_host(const std::array<std::vector<int32_t>, 3> &faces, int32_t vertex_count) {
    // Records come out ordered by (smaller, larger) vertex; within one vertex
    // pair, by face and then by the face's edge slot (j = 0, 1, 2 for the
    // sides c[j] -> c[j + 1]). A pair held once gives one record; a pair held
    // by k holders gives the records of `pair_records` (k), in order.
    //
    // Side s = 3 f + j is binned by its smaller vertex (the bins in vertex
    // order); a bin holds few sides, sorted in place by (larger vertex, s).
    const size_t nf = faces[0].size(), sides = 3 * nf, nv = (size_t) std::max(vertex_count, 0);
    EdgeTopologyHost t;
    if (nf == 0)
        return t;
    auto corner = [&](size_t s, int k) { return faces[(size_t) ((s % 3 + (size_t) k) % 3)][s / 3]; };
    constexpr size_t kGrain = 16384;

    HostScratch<uint32_t> start(nv + 1);
    std::fill(start.data(), start.data() + nv + 1, 0u);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, sides, kGrain), [&](const tbb::blocked_range<size_t> &r) {
        for (size_t s = r.begin(); s != r.end(); ++s)
            __atomic_fetch_add(&start[(size_t) std::min(corner(s, 0), corner(s, 1))], 1u, __ATOMIC_RELAXED);
    });
    uint32_t sum = 0;
    for (size_t v = 0; v <= nv; ++v)
        sum += std::exchange(start[v], sum);

    struct Side {
        int32_t other; // the larger vertex
        uint32_t s;
    };
    HostScratch<Side> bins(sides);
    {
        HostScratch<uint32_t> cursor(nv);
        std::copy(start.data(), start.data() + nv, cursor.data());
        tbb::parallel_for(tbb::blocked_range<size_t>(0, sides, kGrain), [&](const tbb::blocked_range<size_t> &r) {
            for (size_t s = r.begin(); s != r.end(); ++s) {
                const int32_t a = corner(s, 0), b = corner(s, 1);
                const uint32_t at = __atomic_fetch_add(&cursor[(size_t) std::min(a, b)], 1u, __ATOMIC_RELAXED);
                bins[at] = Side{ std::max(a, b), (uint32_t) s };
            }
        });
    }

    // Sorted bins and the number of records each gives.
    HostScratch<size_t> records(nv + 1);
    records[nv] = 0;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nv, 1024), [&](const tbb::blocked_range<size_t> &r) {
        for (size_t v = r.begin(); v != r.end(); ++v) {
            Side *first = bins.data() + start[v], *last = bins.data() + start[v + 1];
            std::sort(first, last, [](const Side &x, const Side &y) {
                return x.other < y.other || (x.other == y.other && x.s < y.s);
            });
            size_t count = 0;
            for (Side *run = first; run != last;) {
                Side *end = run + 1;
                while (end != last && end->other == run->other)
                    ++end;
                count += pair_records((size_t) (end - run));
                run = end;
            }
            records[v] = count;
        }
    });
    size_t total = 0;
    for (size_t v = 0; v <= nv; ++v)
        total += std::exchange(records[v], total);

    for (HostScratch<int32_t> *column : {&t.v0, &t.v1, &t.face0, &t.face1, &t.opposite})
        column->resize(total);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nv, 1024), [&](const tbb::blocked_range<size_t> &r) {
        for (size_t v = r.begin(); v != r.end(); ++v) {
            const Side *first = bins.data() + start[v], *last = bins.data() + start[v + 1];
            size_t out = records[v];
            auto put = [&](const Side &x, int32_t face1) {
                t.v0[out] = (int32_t) v;
                t.v1[out] = x.other;
                t.face0[out] = (int32_t) (x.s / 3);
                t.face1[out] = face1;
                t.opposite[out] = corner(x.s, 2);
                ++out;
            };
            for (const Side *run = first; run != last;) {
                const Side *end = run + 1;
                while (end != last && end->other == run->other)
                    ++end;
                if (end - run == 1)
                    put(*run, -1);
                else if ((size_t) (end - run) <= kAllPairsHolders)
                    for (const Side *a = run; a + 1 != end; ++a)
                        for (const Side *b = a + 1; b != end; ++b)
                            put(*a, (int32_t) (b->s / 3));
                else
                    for (const Side *b = run + 1; b != end; ++b)
                        put(*run, (int32_t) (b->s / 3));
                run = end;
            }
        }
    });
    return t;
}

} // namespace

Mesh::Mesh(const Vector3f &vertices, const Vector3i &faces, const Vector2f &uv, const Vector3i &face_uv_indices,
           bool verbose) {
    init(vertices, faces, uv, face_uv_indices, verbose);
}

Mesh::Mesh(const Mesh &o)
    : id(o.id), ready(false), use_face_normals(o.use_face_normals), has_uv(o.has_uv),
      edges_enabled(o.edges_enabled), to_world(o.to_world), to_world_left(o.to_world_left),
      to_world_right(o.to_world_right), num_vertices(o.num_vertices), num_faces(o.num_faces),
      vertex_positions(o.vertex_positions), vertex_normals(o.vertex_normals), vertex_uv(o.vertex_uv),
      vertex_positions_world_cache(o.vertex_positions_world_cache), face_indices(o.face_indices),
      face_uv_indices(o.face_uv_indices), edge_v0(o.edge_v0), edge_v1(o.edge_v1), edge_face0(o.edge_face0),
      edge_face1(o.edge_face1), edge_opposite(o.edge_opposite),
      world_vertices_dirty(o.world_vertices_dirty), secondary_edges_dirty(o.secondary_edges_dirty),
      index_buffer_dirty(o.index_buffer_dirty), flat_vertex_buffer(o.flat_vertex_buffer),
      flat_index_buffer(o.flat_index_buffer), face_without_area(o.face_without_area),
      topology_dirty_(o.topology_dirty_),
      max_face_vertex_(o.max_face_vertex_) {
    if (o.object_triangle_info)
        object_triangle_info = std::make_unique<MeshTriangleInfoAD>(*o.object_triangle_info);
    if (o.world_triangle_info)
        world_triangle_info = std::make_unique<MeshTriangleInfoAD>(*o.world_triangle_info);
    if (o.corner_uv)
        corner_uv = std::make_unique<std::array<Vector2fAD, 3>>(*o.corner_uv);
    if (o.secondary_edge_info)
        secondary_edge_info = std::make_unique<SecondaryEdgeInfoAD>(*o.secondary_edge_info);
}

Mesh::~Mesh() {
    // Buffers first, then the owned records; the members declared before
    // them go in reverse declaration order on their own.
    face_without_area = Bool();
    flat_index_buffer = Int32();
    flat_vertex_buffer = Float();
    secondary_edge_info.reset();
    corner_uv.reset();
    world_triangle_info.reset();
    object_triangle_info.reset();
}

void Mesh::init(const Vector3f &vertices, const Vector3i &faces, const Vector2f &uv,
                const Vector3i &face_uv_indices_in, bool verbose) {
    num_vertices = (int32_t) vertices.x().size();
    num_faces = (int32_t) faces[0].size();

    vertex_positions = Vector3fAD(vertices);
    face_indices = faces;

    has_uv = uv[0].size() != 0;
    if (has_uv) {
        vertex_uv = Vector2fAD(uv);
        if (face_uv_indices_in[0].size() != 0) {
            check_or_throw(face_uv_indices_in[0].size() == (size_t) num_faces,
                           "Mesh::init(): face_uv_indices must match the number of faces.");
            face_uv_indices = face_uv_indices_in;
            // UV indices reach the same gathers as the face indices.
            std::array<std::vector<int32_t>, 3> uv_host =
                triplets_to_host(face_uv_indices, (size_t) num_faces, "Mesh::init", "face_uv_indices");
            check_host_indices(uv_host, (int32_t) uv[0].size(), "Mesh::init", "face UV index", "UVs");
        } else {
            check_or_throw(uv[0].size() == (size_t) num_vertices,
                           "Mesh::init(): UV count must match vertex count when face_uv_indices are omitted.");
            face_uv_indices = faces;
        }
    } else {
        vertex_uv = Vector2fAD();
        face_uv_indices = Vector3i();
    }

    double seconds = 0.0;
    size_t edge_count = rebuild_edge_topology("Mesh::init", &seconds);

    if (verbose)
        std::cout << "Loaded " << num_vertices << " vertices, " << num_faces << " faces, " << edge_count
                  << " edges in " << seconds << " seconds." << std::endl;

    index_buffer_dirty = true;
    ready = false;
}

size_t Mesh::rebuild_edge_topology(const char *caller, double *seconds) {
    std::array<std::vector<int32_t>, 3> host =
        triplets_to_host(face_indices, (size_t) num_faces, caller, "face_indices");
    // Every later gather and the flat index buffer index the vertices with
    // these values, so they are refused here, before anything reads them.
    int32_t largest = check_host_indices(host, num_vertices, caller, "face index", "vertices");
    jit_eval();
    jit_sync_thread();

    auto t0 = std::chrono::steady_clock::now();
    size_t edge_count = 0;
    {
        // Built whatever `edges_enabled` says: turning edges on later reuses it.
        EdgeTopologyHost t = build_edge_topology_host(host, num_vertices);
        edge_count = t.v0.size();
        auto upload = [&](const HostScratch<int32_t> &column) {
            return edge_count == 0 ? Int32() : Int32::load_(column.data(), edge_count);
        };
        edge_v0 = upload(t.v0);
        edge_v1 = upload(t.v1);
        edge_face0 = upload(t.face0);
        edge_face1 = upload(t.face1);
        edge_opposite = upload(t.opposite);
    }
    auto t1 = std::chrono::steady_clock::now();
    if (seconds)
        *seconds = (double) std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1e9;

    topology_dirty_ = false;
    max_face_vertex_ = largest;
    return edge_count;
}

/// Largest index of `triplets` (evaluated on the device), after refusing
/// any index outside [0, count). Returns -1 for no lanes.
int32_t Mesh::check_device_indices(const Vector3i &triplets, int32_t count, const char *caller, const char *what,
                             const char *unit) {
    if (triplets[0].size() == 0)
        return -1;
    Int32 lo = dr::minimum(dr::minimum(triplets[0], triplets[1]), triplets[2]);
    Int32 hi = dr::maximum(dr::maximum(triplets[0], triplets[1]), triplets[2]);
    Int32 lo_r = lo.min_(), hi_r = hi.max_();
    dr::eval(lo_r, hi_r);
    int32_t lo_v = lo_r.entry(0), hi_v = hi_r.entry(0);
    if (lo_v < 0)
        throw_index_out_of_range(caller, what, lo_v, count, unit);
    if (hi_v >= count)
        throw_index_out_of_range(caller, what, hi_v, count, unit);
    return hi_v;
}

void Mesh::check_face_ranges(const char *caller) {
    max_face_vertex_ = check_device_indices(face_indices, num_vertices, caller, "face index", "vertices");
}

// --- transforms and attribute updates ---------------------------------------

Matrix4fAD Mesh::world_transform() const { return (to_world_left * to_world) * to_world_right; }

namespace {
inline void mark_geometry_changed(Mesh &m) {
    m.world_vertices_dirty = true;
    m.secondary_edges_dirty = true;
    m.ready = false;
}

/// A new value for a field the world geometry is made from.
template <typename T> void set_geometry_field(Mesh &m, T &field, const T &value) {
    field = value;
    mark_geometry_changed(m);
}
} // namespace

void Mesh::set_transform(const Matrix4fAD &mat, bool set_left) {
    if (set_left)
        to_world_left = mat;
    else
        to_world_right = mat;
    mark_geometry_changed(*this);
}

void Mesh::append_transform(const Matrix4fAD &mat, bool append_left) {
    if (append_left)
        to_world_left = mat * to_world_left;
    else
        to_world_right = to_world_right * mat;
    mark_geometry_changed(*this);
}

void Mesh::set_to_world(const Matrix4fAD &m) { set_geometry_field(*this, to_world, m); }

void Mesh::set_to_world_left(const Matrix4fAD &m) { set_geometry_field(*this, to_world_left, m); }

void Mesh::set_to_world_right(const Matrix4fAD &m) { set_geometry_field(*this, to_world_right, m); }

void Mesh::set_vertex_positions(const Vector3fAD &v) {
    vertex_positions = v;
    num_vertices = (int32_t) v.x().size();
    mark_geometry_changed(*this);
}

void Mesh::set_vertex_uv(const Vector2fAD &uv) {
    vertex_uv = uv;
    has_uv = uv[0].size() != 0;
    ready = false;
}

void Mesh::set_face_indices(const Vector3i &f) {
    face_indices = f;
    num_faces = (int32_t) f[0].size();
    index_buffer_dirty = true;
    // The topology (and the largest vertex it refers to) now describes
    // faces the mesh no longer has; the next build derives it again.
    topology_dirty_ = true;
    ready = false;
}

void Mesh::set_face_uv_indices(const Vector3i &f) {
    face_uv_indices = f;
    ready = false;
}

void Mesh::set_use_face_normals(bool value) {
    use_face_normals = value;
    ready = false;
}

void Mesh::set_edges_enabled(bool value) {
    edges_enabled = value;
    secondary_edges_dirty = true;
    ready = false;
}

// --- per-edge geometry -------------------------------------------------------

SecondaryEdgeInfoAD *Mesh::secondary_edges() {
    if (secondary_edges_dirty)
        build_secondary_edges();
    return edges_enabled ? secondary_edge_info.get() : nullptr;
}

void Mesh::build_secondary_edges() {
    if (edges_enabled) {
        // The face normals exist only once the mesh was built, and the
        // topology's vertex ids must still lie within the positions.
        if (!world_triangle_info)
            throw std::runtime_error("Mesh::secondary_edges(): mesh must be built first.");
        if (max_face_vertex_ >= num_vertices)
            throw std::runtime_error("Mesh::secondary_edges(): the edge topology refers to vertex " +
                                     std::to_string(max_face_vertex_) + ", but the mesh has " +
                                     std::to_string(num_vertices) + " vertices; build the mesh first.");
    }

    const Vector3fAD &world = vertex_positions_world();

    if (!edges_enabled) {
        secondary_edge_info.reset();
        secondary_edges_dirty = false;
        return;
    }
    if (!secondary_edge_info)
        secondary_edge_info = std::make_unique<SecondaryEdgeInfoAD>();

    UInt32AD v0 = UInt32AD(UInt32(edge_v0)), v1 = UInt32AD(UInt32(edge_v1)),
             f0 = UInt32AD(UInt32(edge_face0)), opp = UInt32AD(UInt32(edge_opposite));
    UInt32AD f1 = UInt32AD(UInt32(dr::maximum(edge_face1, 0)));
    BoolAD is_boundary = BoolAD(edge_face1 < 0);

    Vector3fAD start = dr::gather<Vector3fAD>(world, v0);
    Vector3fAD edge = dr::gather<Vector3fAD>(world, v1) - start;
    const Vector3fAD &fn = world_triangle_info->face_normal;
    Vector3fAD normal0 = dr::gather<Vector3fAD>(fn, f0);
    Vector3fAD normal1 = dr::gather<Vector3fAD>(fn, f1, !is_boundary);
    Vector3fAD opposite = dr::gather<Vector3fAD>(world, opp);

    secondary_edge_info->start = start;
    secondary_edge_info->edge = edge;
    secondary_edge_info->normal0 = normal0;
    secondary_edge_info->normal1 = normal1;
    secondary_edge_info->opposite = opposite;
    secondary_edge_info->is_boundary = is_boundary;
    secondary_edges_dirty = false;
}

std::string Mesh::to_string() const {
    return "Mesh[nv=" + std::to_string(num_vertices) + ", nf=" + std::to_string(num_faces) +
           ", has_uv=" + (has_uv ? "1" : "0") + ", edges=" + (edges_enabled ? "1" : "0") + "]";
}

} // namespace zarn
