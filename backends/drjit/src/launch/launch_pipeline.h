// Native OptiX pipelines of the system's own device programs, the
// process-wide cache that builds each of them once per configuration, device
// context and hit-group capacity, and the scene's launch-pipeline slots.
//
// A native query takes its pipeline from its scene slot (ensure_launch_pipeline
// with the slot's configuration, the scene's OptiX context and mesh count),
// fills its parameter record and launches with raygen index 0.
#pragma once

#include "scene/scene_types.h"
#include "platform/optix_abi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarn {

class OptixScene;

/// What a pipeline is built from. The strings and the module text are not
/// owned: they live for the whole process.
struct OptixLaunchPipelineConfig {
    const char *module_ptx = nullptr;
    /// Length of the module text, without its terminating NUL.
    uint64_t module_size = 0;
    /// Position = the raygen index of OptixLaunchPipeline::launch.
    std::vector<const char *> raygen_entries;
    const char *miss_entry = nullptr;
    const char *closesthit_entry = nullptr;
    /// Null: the hit group has no any-hit program.
    const char *anyhit_entry = nullptr;
    int32_t payload_count = 0;
    uint64_t params_size = 0;

    OptixLaunchPipelineConfig() = default;
    OptixLaunchPipelineConfig(OptixLaunchPipelineConfig &&) = default;
    OptixLaunchPipelineConfig &operator=(OptixLaunchPipelineConfig &&) = default;
    OptixLaunchPipelineConfig(const OptixLaunchPipelineConfig &) = delete;
    OptixLaunchPipelineConfig &operator=(const OptixLaunchPipelineConfig &) = delete;
};

class OptixLaunchPipeline {
public:
    bool ready = false;
    int32_t hitgroup_record_count = 0;
    uint64_t params_size = 0;
    uint64_t params_capacity = 0;
    OptixModule module = nullptr;
    OptixPipeline pipeline = nullptr;
    std::vector<OptixProgramGroup> raygen_groups;
    OptixProgramGroup miss_group = nullptr;
    OptixProgramGroup hitgroup_group = nullptr;
    std::vector<CUdeviceptr> raygen_records;
    CUdeviceptr miss_record = 0;
    CUdeviceptr hitgroup_records = 0;
    CUdeviceptr params_buffer = 0;

    OptixLaunchPipeline() = default;
    ~OptixLaunchPipeline();
    OptixLaunchPipeline(const OptixLaunchPipeline &) = delete;
    OptixLaunchPipeline &operator=(const OptixLaunchPipeline &) = delete;

    /// Builds the pipeline in place; called once, on a new object.
    void build(OptixDeviceContext context, int32_t hitgroup_record_count, const OptixLaunchPipelineConfig &config);
    /// One launch of `width` items on the thread's Dr.Jit stream. `params`
    /// must hold at least `params_size` bytes.
    void launch(int32_t raygen_index, const void *params, uint64_t size, int32_t width);

private:
    // The one parameter buffer is shared by every scene (and thread) that
    // holds the pipeline: a launch's copy into it must not overtake the
    // previous launch, which may still be queued on another stream.
    std::mutex launch_mutex_;
    void *order_event_ = nullptr;  // rt::Event, recorded after each launch
};

/// Index into LaunchPipelineCache, one per native query variant.
enum class LaunchPipelineSlot : int32_t {
    ReflectionTrace = 0,
    ReflectionAccumulation = 1,
    DiffractionOrder1Accumulation = 2,
    DiffractionOrder1AccumulationPrimary = 3,
    DiffractionOrder1AccumulationNoSuffix = 4,
    DiffractionOrder1AccumulationNoSuffixPrimary = 5,
    DiffractionOrder1AccumulationSuffix = 6,
    DiffractionOrder1AccumulationSuffixPrimary = 7,
    DiffractionOrder1SourceVisibilityPrimary = 8,
    DiffractionOrder1NoSuffixTargetAccumulationPrimary = 9,
    DiffractionOrder1SuffixFirstVisibilityPrimary = 10,
    DiffractionOrder1SuffixTargetAccumulationPrimary = 11,
    DiffractionChainAccumulation = 12,
    DiffractionChainAccumulationPrimary = 13,
    DiffractionOrder1CoherentAccumulation = 14,
    DiffractionOrder1CoherentAccumulationPrimary = 15,
    Reserved = 16,
    DiffractionPathsOrder1SourceVisibilityPrimary = 17,
    DiffractionPathsOrder1TargetExportPrimary = 18,
    DiffractionPathsOrder1 = 19,
    ReflectionEpc = 20,
    ReflectionEpcDirect = 21,
    ReflectionEpcDirectPrimary = 22,
    SegmentVisibility = 23,
    SegmentPairVisibility = 24,
    AxialEdgeVisibility = 25,
    SegmentChainVisibility = 26,
};

/// The scene slot of `slot`.
inline std::shared_ptr<OptixLaunchPipeline> &launch_pipeline_slot(LaunchPipelineCache &cache,
                                                                  LaunchPipelineSlot slot) {
    return cache[(size_t) slot];
}

/// Key of the process-wide cache. Module text and context compare as
/// addresses.
struct LaunchPipelineKey {
    uint64_t params_size = 0;
    int32_t payload_count = 0;
    int32_t hitgroup_capacity = 0;
    std::string anyhit_name;
    std::string closesthit_name;
    std::string miss_name;
    std::string raygen_names;
    uint64_t module_size = 0;
    const char *module_text = nullptr;
    OptixDeviceContext context = nullptr;

    bool operator<(const LaunchPipelineKey &o) const;
};

std::string join_raygen_names(const std::vector<const char *> &entries);
std::string string_or_empty(const char *s);
/// The hit-group capacity of a pipeline for `hitgroup_record_count` records:
/// a power of two, at least 64.
int32_t launch_pipeline_capacity(int32_t hitgroup_record_count);
LaunchPipelineKey make_launch_pipeline_key(OptixDeviceContext context, int32_t capacity,
                                           const OptixLaunchPipelineConfig &config);

/// The cached pipeline of (context, capacity, config), built under the cache
/// lock when missing. A failed build stores nothing and raises.
std::shared_ptr<OptixLaunchPipeline> acquire_launch_pipeline(OptixDeviceContext context,
                                                             int32_t hitgroup_record_count,
                                                             const OptixLaunchPipelineConfig &config);
/// Fills an empty slot from the cache; a filled slot stays as it is.
void ensure_launch_pipeline(std::shared_ptr<OptixLaunchPipeline> &slot, OptixDeviceContext context,
                            int32_t hitgroup_record_count, const OptixLaunchPipelineConfig &config);
/// The pipeline of the scene slot `slot`; an empty slot is first filled from
/// the cache with the slot's configuration, for `scene`'s context.
OptixLaunchPipeline &slot_launch_pipeline(LaunchPipelineCache &cache, LaunchPipelineSlot slot,
                                          const OptixScene &scene, int32_t hitgroup_record_count);
/// Number of pipelines the process-wide cache holds.
size_t launch_pipeline_cache_size();

// ------------------------------------------------------------ configurations
OptixLaunchPipelineConfig reflection_trace_config();
OptixLaunchPipelineConfig reflection_accumulation_config();
OptixLaunchPipelineConfig diffraction_accumulation_config();
OptixLaunchPipelineConfig diffraction_order1_accumulation_config();
OptixLaunchPipelineConfig diffraction_order1_accumulation_primary_config();
OptixLaunchPipelineConfig diffraction_order1_accumulation_no_suffix_config();
OptixLaunchPipelineConfig diffraction_order1_accumulation_no_suffix_primary_config();
OptixLaunchPipelineConfig diffraction_order1_accumulation_suffix_config();
OptixLaunchPipelineConfig diffraction_order1_accumulation_suffix_primary_config();
OptixLaunchPipelineConfig diffraction_order1_source_visibility_primary_config();
OptixLaunchPipelineConfig diffraction_order1_no_suffix_target_accumulation_primary_config();
OptixLaunchPipelineConfig diffraction_order1_suffix_first_visibility_primary_config();
OptixLaunchPipelineConfig diffraction_order1_suffix_target_accumulation_primary_config();
OptixLaunchPipelineConfig diffraction_chain_accumulation_config();
OptixLaunchPipelineConfig diffraction_chain_accumulation_primary_config();
OptixLaunchPipelineConfig diffraction_order1_coherent_accumulation_config();
OptixLaunchPipelineConfig diffraction_order1_coherent_accumulation_primary_config();
OptixLaunchPipelineConfig diffraction_paths_order1_config();
OptixLaunchPipelineConfig diffraction_paths_order1_source_visibility_primary_config();
OptixLaunchPipelineConfig diffraction_paths_order1_target_export_primary_config();
OptixLaunchPipelineConfig reflection_epc_config();
OptixLaunchPipelineConfig reflection_epc_direct_config();
OptixLaunchPipelineConfig reflection_epc_direct_primary_config();
OptixLaunchPipelineConfig segment_visibility_config();
OptixLaunchPipelineConfig segment_pair_visibility_config();
OptixLaunchPipelineConfig axial_edge_visibility_config();
OptixLaunchPipelineConfig segment_chain_visibility_config();

/// The configuration of a slot; raises std::out_of_range for the reserved
/// slot and for indices outside the table.
OptixLaunchPipelineConfig launch_pipeline_config(LaunchPipelineSlot slot);

} // namespace zarn
