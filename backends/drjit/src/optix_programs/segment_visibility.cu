// OptiX programs of the segment visibility module (parameter record
// `SegmentVisibilityParams` as the constant "params"). The programs come with
// the visibility queries; until then nothing registers under the module's
// name, so building a pipeline of it fails in optixModuleCreate.
