/*
 * Implements the scene-state check and the OptiX side of NativeLaunch: the constructor picks the
 * backend once, and pipeline() fills the scene's slot from the process-wide cache on first use.
 */
#include "launch/native_query.h"

namespace zarn::native {

void check_synced(const Scene &scene, const OpError &fail) {
    if (!scene.is_ready())
        fail("scene is not built.");
    if (scene.pending_updates)
        fail("scene has pending updates. Call Scene::sync() first.");
}

NativeLaunch::NativeLaunch(Scene &scene, const OpError &fail)
    : scene_(scene), software_(scene.trace_backend_kind == TraceBackendKind::cuda) {
    // The software backend takes no launch scenes, so scenes_ stays default-constructed there.
    if (software_)
        return;
    scenes_ = scene.optix_launch_scenes();
    check_launch_ready(scenes_, fail);
}

OptixLaunchPipeline &NativeLaunch::pipeline(LaunchPipelineSlot slot) {
    return slot_launch_pipeline(scene_.launch_pipelines, slot, *scenes_.primary, scenes_.mesh_count);
}

} // namespace zarn::native
