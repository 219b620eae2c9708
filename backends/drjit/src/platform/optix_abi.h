// The OptiX host ABI as the system uses it, declared by the project itself:
// ABI 93 (OptiX 8.1) types, enums, result codes and the function-table
// prototypes. Host code of both targets, the CPU stand-in and device programs
// include this one header; every layout is pinned by static_asserts below.
//
// Handles that Dr.Jit's own OptiX header also declares (device context,
// module, program group) are `void *` there, so they are here too: both
// headers can then be included in one translation unit.
#pragma once

#include <cstddef>
#include <cstdint>

// CUDA driver handle types, declared the way cuda.h declares them so that
// including both is harmless.
#if !defined(CUDA_VERSION)
typedef unsigned long long CUdeviceptr;
// Only the names are declared, so these handles can be stored and passed here but never
// dereferenced. The block is skipped when CUDA_VERSION is already defined, which leaves cuda.h's
// own declarations in force.
struct CUstream_st;
typedef struct CUstream_st *CUstream;
struct CUctx_st;
typedef struct CUctx_st *CUcontext;
#endif

extern "C" {

// A 64-bit integer, not a pointer. The accel build and compact entries write it through
// outputHandle, and OptixInstance stores it at byte offset 64.
typedef unsigned long long OptixTraversableHandle;
typedef unsigned int OptixVisibilityMask;

// All three are plain void *, so the compiler does not tell them apart: passing a module where a
// program group is expected still compiles, and the caller must keep them straight.
typedef void *OptixDeviceContext;
typedef void *OptixModule;
typedef void *OptixProgramGroup;
// Each of these three handles is a pointer to its own incomplete struct, so unlike the void *
// handles above they cannot be swapped for one another without a cast.
typedef struct OptixPipeline_t *OptixPipeline;
typedef struct OptixDenoiser_t *OptixDenoiser;
typedef struct OptixTask_t *OptixTask;

// ---------------------------------------------------------------- results
typedef enum OptixResult {
    // Zero is the only success value; optix_check and the capability probe compare against it
    // exactly. Every error code below lies between 7001 and 7999.
    OPTIX_SUCCESS = 0,
    OPTIX_ERROR_INVALID_VALUE = 7001,
    OPTIX_ERROR_HOST_OUT_OF_MEMORY = 7002,
    OPTIX_ERROR_INVALID_OPERATION = 7003,
    OPTIX_ERROR_FILE_IO_ERROR = 7004,
    OPTIX_ERROR_INVALID_FILE_FORMAT = 7005,
    OPTIX_ERROR_DISK_CACHE_INVALID_PATH = 7010,
    OPTIX_ERROR_DISK_CACHE_PERMISSION_ERROR = 7011,
    OPTIX_ERROR_DISK_CACHE_DATABASE_ERROR = 7012,
    OPTIX_ERROR_DISK_CACHE_INVALID_DATA = 7013,
    OPTIX_ERROR_LAUNCH_FAILURE = 7050,
    OPTIX_ERROR_INVALID_DEVICE_CONTEXT = 7051,
    OPTIX_ERROR_CUDA_NOT_INITIALIZED = 7052,
    OPTIX_ERROR_VALIDATION_FAILURE = 7053,
    OPTIX_ERROR_INVALID_INPUT = 7200,
    OPTIX_ERROR_INVALID_LAUNCH_PARAMETER = 7201,
    OPTIX_ERROR_INVALID_PAYLOAD_ACCESS = 7202,
    OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS = 7203,
    OPTIX_ERROR_INVALID_FUNCTION_USE = 7204,
    OPTIX_ERROR_INVALID_FUNCTION_ARGUMENTS = 7205,
    OPTIX_ERROR_PIPELINE_OUT_OF_CONSTANT_MEMORY = 7250,
    OPTIX_ERROR_PIPELINE_LINK_ERROR = 7251,
    OPTIX_ERROR_ILLEGAL_DURING_TASK_EXECUTE = 7270,
    OPTIX_ERROR_INTERNAL_COMPILER_ERROR = 7299,
    OPTIX_ERROR_DENOISER_MODEL_NOT_SET = 7300,
    OPTIX_ERROR_DENOISER_NOT_INITIALIZED = 7301,
    OPTIX_ERROR_NOT_COMPATIBLE = 7400,
    OPTIX_ERROR_PAYLOAD_TYPE_MISMATCH = 7500,
    OPTIX_ERROR_PAYLOAD_TYPE_RESOLUTION_FAILED = 7501,
    OPTIX_ERROR_PAYLOAD_TYPE_ID_INVALID = 7502,
    OPTIX_ERROR_NOT_SUPPORTED = 7800,
    // The capability probe treats this code as "OptiX is unavailable" and caches false, where most
    // other query failures throw.
    OPTIX_ERROR_UNSUPPORTED_ABI_VERSION = 7801,
    OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH = 7802,
    OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS = 7803,
    OPTIX_ERROR_LIBRARY_NOT_FOUND = 7804,
    OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND = 7805,
    OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE = 7806,
    OPTIX_ERROR_DEVICE_OUT_OF_MEMORY = 7807,
    OPTIX_ERROR_CUDA_ERROR = 7900,
    OPTIX_ERROR_INTERNAL_ERROR = 7990,
    OPTIX_ERROR_UNKNOWN = 7999
} OptixResult;

// ---------------------------------------------------------------- enums
typedef enum OptixBuildInputType {
    // Written to OptixBuildInput::type and chooses which union member the driver reads;
    // triangle_build_input uses TRIANGLES together with triangleArray.
    OPTIX_BUILD_INPUT_TYPE_TRIANGLES = 0x2141,
    OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES = 0x2142,
    OPTIX_BUILD_INPUT_TYPE_INSTANCES = 0x2143,
    OPTIX_BUILD_INPUT_TYPE_INSTANCE_POINTERS = 0x2144,
    OPTIX_BUILD_INPUT_TYPE_CURVES = 0x2145,
    OPTIX_BUILD_INPUT_TYPE_SPHERES = 0x2146
} OptixBuildInputType;

// Single-bit values meant to be ORed together; OptixAccelBuildOptions::buildFlags is unsigned int,
// so a combination such as ALLOW_COMPACTION | PREFER_FAST_TRACE (0x6) can be stored without a cast
// back to the enum.
typedef enum OptixBuildFlags {
    OPTIX_BUILD_FLAG_NONE = 0,
    OPTIX_BUILD_FLAG_ALLOW_UPDATE = 0x1,
    OPTIX_BUILD_FLAG_ALLOW_COMPACTION = 0x2,
    OPTIX_BUILD_FLAG_PREFER_FAST_TRACE = 0x4,
    OPTIX_BUILD_FLAG_PREFER_FAST_BUILD = 0x8,
    OPTIX_BUILD_FLAG_ALLOW_RANDOM_VERTEX_ACCESS = 0x10,
    OPTIX_BUILD_FLAG_ALLOW_RANDOM_INSTANCE_ACCESS = 0x20,
    OPTIX_BUILD_FLAG_ALLOW_OPACITY_MICROMAP_UPDATE = 0x40,
    OPTIX_BUILD_FLAG_ALLOW_DISABLE_OPACITY_MICROMAPS = 0x80
} OptixBuildFlags;

// Stored in OptixAccelBuildOptions::operation, at byte offset 4.
typedef enum OptixBuildOperation {
    OPTIX_BUILD_OPERATION_BUILD = 0x2161,
    OPTIX_BUILD_OPERATION_UPDATE = 0x2162
} OptixBuildOperation;

// Bits stored in the 16-bit OptixMotionOptions::flags, so only values up to 0xFFFF fit there.
typedef enum OptixMotionFlags {
    OPTIX_MOTION_FLAG_NONE = 0,
    OPTIX_MOTION_FLAG_START_VANISH = 0x1,
    OPTIX_MOTION_FLAG_END_VANISH = 0x2
} OptixMotionFlags;

// Used as OptixAccelEmitDesc::type to choose which property an accel build writes to that
// descriptor's result address.
typedef enum OptixAccelPropertyType {
    OPTIX_PROPERTY_TYPE_COMPACTED_SIZE = 0x2181,
    OPTIX_PROPERTY_TYPE_AABBS = 0x2182
} OptixAccelPropertyType;

// One unsigned int of these bits per SBT record is read through the build input's flags pointer;
// triangle_build_input sets numSbtRecords to 1, so it reads a single word.
typedef enum OptixGeometryFlags {
    OPTIX_GEOMETRY_FLAG_NONE = 0,
    OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT = 0x1,
    OPTIX_GEOMETRY_FLAG_REQUIRE_SINGLE_ANYHIT_CALL = 0x2,
    OPTIX_GEOMETRY_FLAG_DISABLE_TRIANGLE_FACE_CULLING = 0x4
} OptixGeometryFlags;

// Bits for OptixInstance::flags, the unsigned int at byte offset 60 of each 80-byte instance.
typedef enum OptixInstanceFlags {
    OPTIX_INSTANCE_FLAG_NONE = 0,
    OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING = 0x1,
    OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING = 0x2,
    OPTIX_INSTANCE_FLAG_DISABLE_ANYHIT = 0x4,
    OPTIX_INSTANCE_FLAG_ENFORCE_ANYHIT = 0x8,
    OPTIX_INSTANCE_FLAG_FORCE_OPACITY_MICROMAP_2_STATE = 0x10,
    OPTIX_INSTANCE_FLAG_DISABLE_OPACITY_MICROMAPS = 0x20
} OptixInstanceFlags;

// Single-bit ray options that can be ORed together; the largest value is 0x400, and 0x100 and
// 0x200 are not declared here.
typedef enum OptixRayFlags {
    OPTIX_RAY_FLAG_NONE = 0,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 0x1,
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT = 0x2,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 0x4,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 0x8,
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES = 0x10,
    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES = 0x20,
    OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT = 0x40,
    OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT = 0x80,
    OPTIX_RAY_FLAG_FORCE_OPACITY_MICROMAP_2_STATE = 0x400
} OptixRayFlags;

// ALLOW_ANY is zero, so a value-initialized OptixPipelineCompileOptions allows any graph;
// pipeline_options stores its graph argument here unchanged.
typedef enum OptixTraversableGraphFlags {
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY = 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS = 0x1,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING = 0x2
} OptixTraversableGraphFlags;

typedef enum OptixTraversableType {
    OPTIX_TRAVERSABLE_TYPE_STATIC_TRANSFORM = 0x21C1,
    OPTIX_TRAVERSABLE_TYPE_MATRIX_MOTION_TRANSFORM = 0x21C2,
    OPTIX_TRAVERSABLE_TYPE_SRT_MOTION_TRANSFORM = 0x21C3
} OptixTraversableType;

// DEFAULT is zero, so a zero-filled OptixModuleCompileOptions asks for the default level;
// create_module sets LEVEL_3 explicitly.
typedef enum OptixCompileOptimizationLevel {
    OPTIX_COMPILE_OPTIMIZATION_DEFAULT = 0,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_0 = 0x2340,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_1 = 0x2341,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_2 = 0x2342,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_3 = 0x2343
} OptixCompileOptimizationLevel;

// Not in numeric order: MODERATE (0x2353) is listed after FULL (0x2352), so ordering comparisons
// on these values do not follow the listed order. create_module uses NONE.
typedef enum OptixCompileDebugLevel {
    OPTIX_COMPILE_DEBUG_LEVEL_DEFAULT = 0,
    OPTIX_COMPILE_DEBUG_LEVEL_NONE = 0x2350,
    OPTIX_COMPILE_DEBUG_LEVEL_MINIMAL = 0x2351,
    OPTIX_COMPILE_DEBUG_LEVEL_FULL = 0x2352,
    OPTIX_COMPILE_DEBUG_LEVEL_MODERATE = 0x2353
} OptixCompileDebugLevel;

// The values run 0x2360 to 0x2364 in the listed order.
typedef enum OptixModuleCompileState {
    OPTIX_MODULE_COMPILE_STATE_NOT_STARTED = 0x2360,
    OPTIX_MODULE_COMPILE_STATE_STARTED = 0x2361,
    OPTIX_MODULE_COMPILE_STATE_IMPENDING_FAILURE = 0x2362,
    OPTIX_MODULE_COMPILE_STATE_FAILED = 0x2363,
    OPTIX_MODULE_COMPILE_STATE_COMPLETED = 0x2364
} OptixModuleCompileState;

// The kind decides which member of OptixProgramGroupDesc's union is read;
// create_single_program_group writes raygen only for RAYGEN and writes miss for any other kind.
typedef enum OptixProgramGroupKind {
    OPTIX_PROGRAM_GROUP_KIND_RAYGEN = 0x2421,
    OPTIX_PROGRAM_GROUP_KIND_MISS = 0x2422,
    OPTIX_PROGRAM_GROUP_KIND_EXCEPTION = 0x2423,
    OPTIX_PROGRAM_GROUP_KIND_HITGROUP = 0x2424,
    OPTIX_PROGRAM_GROUP_KIND_CALLABLES = 0x2425
} OptixProgramGroupKind;

// Zero is the only flag declared; every group description built in optix_common.cpp sets it.
typedef enum OptixProgramGroupFlags {
    OPTIX_PROGRAM_GROUP_FLAGS_NONE = 0
} OptixProgramGroupFlags;

// Enumerated kinds, not bits; the matching bit masks for usesPrimitiveTypeFlags are the unsigned
// constants that follow.
typedef enum OptixPrimitiveType {
    OPTIX_PRIMITIVE_TYPE_CUSTOM = 0x2500,
    OPTIX_PRIMITIVE_TYPE_ROUND_QUADRATIC_BSPLINE = 0x2501,
    OPTIX_PRIMITIVE_TYPE_ROUND_CUBIC_BSPLINE = 0x2502,
    OPTIX_PRIMITIVE_TYPE_ROUND_LINEAR = 0x2503,
    OPTIX_PRIMITIVE_TYPE_ROUND_CATMULLROM = 0x2504,
    OPTIX_PRIMITIVE_TYPE_FLAT_QUADRATIC_BSPLINE = 0x2505,
    OPTIX_PRIMITIVE_TYPE_SPHERE = 0x2506,
    OPTIX_PRIMITIVE_TYPE_ROUND_CUBIC_BEZIER = 0x2507,
    OPTIX_PRIMITIVE_TYPE_TRIANGLE = 0x2531,
    OPTIX_PRIMITIVE_TYPE_DISPLACED_MICROMESH_TRIANGLE = 0x2532
} OptixPrimitiveType;

// TRIANGLE is bit 31: kept as unsigned constants rather than enumerators.
enum : unsigned int {
    // ORed into OptixPipelineCompileOptions::usesPrimitiveTypeFlags, an unsigned int that
    // pipeline_options fills from its primitives argument; for example TRIANGLE | CUSTOM gives
    // 0x80000001u.
    OPTIX_PRIMITIVE_TYPE_FLAGS_CUSTOM = 0x1u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_ROUND_QUADRATIC_BSPLINE = 0x2u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_ROUND_CUBIC_BSPLINE = 0x4u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_ROUND_LINEAR = 0x8u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_ROUND_CATMULLROM = 0x10u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_FLAT_QUADRATIC_BSPLINE = 0x20u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_SPHERE = 0x40u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_ROUND_CUBIC_BEZIER = 0x80u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_DISPLACED_MICROMESH_TRIANGLE = 0x40000000u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE = 0x80000000u
};

// Bits for OptixPipelineCompileOptions::exceptionFlags; pipeline_options always stores NONE.
typedef enum OptixExceptionFlags {
    OPTIX_EXCEPTION_FLAG_NONE = 0,
    OPTIX_EXCEPTION_FLAG_STACK_OVERFLOW = 0x1,
    OPTIX_EXCEPTION_FLAG_TRACE_DEPTH = 0x2,
    OPTIX_EXCEPTION_FLAG_USER = 0x4,
    OPTIX_EXCEPTION_FLAG_DEBUG = 0x8
} OptixExceptionFlags;

typedef enum OptixExceptionCodes {
    // Negative codes, so they cannot collide with the non-negative values the other enums here
    // use.
    OPTIX_EXCEPTION_CODE_STACK_OVERFLOW = -1,
    OPTIX_EXCEPTION_CODE_TRACE_DEPTH_EXCEEDED = -2
} OptixExceptionCodes;

// triangle_build_input uses FLOAT3 with a 12-byte stride, three 4-byte floats per vertex.
typedef enum OptixVertexFormat {
    OPTIX_VERTEX_FORMAT_NONE = 0,
    OPTIX_VERTEX_FORMAT_FLOAT3 = 0x2121,
    OPTIX_VERTEX_FORMAT_FLOAT2 = 0x2122,
    OPTIX_VERTEX_FORMAT_HALF3 = 0x2123,
    OPTIX_VERTEX_FORMAT_HALF2 = 0x2124,
    OPTIX_VERTEX_FORMAT_SNORM16_3 = 0x2125,
    OPTIX_VERTEX_FORMAT_SNORM16_2 = 0x2126
} OptixVertexFormat;

// triangle_build_input uses UNSIGNED_INT3 with a 12-byte stride, one triplet of 4-byte indices per
// triangle.
typedef enum OptixIndicesFormat {
    OPTIX_INDICES_FORMAT_NONE = 0,
    OPTIX_INDICES_FORMAT_UNSIGNED_BYTE3 = 0x2101,
    OPTIX_INDICES_FORMAT_UNSIGNED_SHORT3 = 0x2102,
    OPTIX_INDICES_FORMAT_UNSIGNED_INT3 = 0x2103
} OptixIndicesFormat;

// NONE is zero, so a value-initialized triangle input leaves no transform format set.
typedef enum OptixTransformFormat {
    OPTIX_TRANSFORM_FORMAT_NONE = 0,
    OPTIX_TRANSFORM_FORMAT_MATRIX_FLOAT12 = 0x21E1
} OptixTransformFormat;

// Both values fit in eight bits.
typedef enum OptixHitKind {
    OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE = 0xFE,
    OPTIX_HIT_KIND_TRIANGLE_BACK_FACE = 0xFF
} OptixHitKind;

// Each identifier is a distinct single bit, so several can be combined in one mask.
typedef enum OptixPayloadTypeID {
    OPTIX_PAYLOAD_TYPE_DEFAULT = 0,
    OPTIX_PAYLOAD_TYPE_ID_0 = 0x1,
    OPTIX_PAYLOAD_TYPE_ID_1 = 0x2,
    OPTIX_PAYLOAD_TYPE_ID_2 = 0x4,
    OPTIX_PAYLOAD_TYPE_ID_3 = 0x8,
    OPTIX_PAYLOAD_TYPE_ID_4 = 0x10,
    OPTIX_PAYLOAD_TYPE_ID_5 = 0x20,
    OPTIX_PAYLOAD_TYPE_ID_6 = 0x40,
    OPTIX_PAYLOAD_TYPE_ID_7 = 0x80
} OptixPayloadTypeID;

typedef enum OptixDeviceContextValidationMode {
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF = 0,
    // The cast makes the enumerator -1 so the enum keeps an int-sized underlying type; without it
    // 0xFFFFFFFF would not fit an int, the enum could widen, and validationMode would no longer
    // end OptixDeviceContextOptions at 24 bytes.
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_ALL = (int) 0xFFFFFFFF
} OptixDeviceContextValidationMode;

// Property keys; the get-property entry point takes the key, an output pointer and the output's
// size in bytes.
typedef enum OptixDeviceProperty {
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH = 0x2001,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH = 0x2002,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_PRIMITIVES_PER_GAS = 0x2003,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCES_PER_IAS = 0x2004,
    OPTIX_DEVICE_PROPERTY_RTCORE_VERSION = 0x2005,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCE_ID = 0x2006,
    OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK = 0x2007,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_RECORDS_PER_GAS = 0x2008,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_OFFSET = 0x2009,
    OPTIX_DEVICE_PROPERTY_SHADER_EXECUTION_REORDERING = 0x200A
} OptixDeviceProperty;

typedef enum OptixQueryFunctionTableOptions {
    // The probe passes zero options and null option arrays, so this key itself is never sent.
    OPTIX_QUERY_FUNCTION_TABLE_OPTION_DUMMY = 0
} OptixQueryFunctionTableOptions;

// ---------------------------------------------------------------- constants
enum : unsigned int {
    // Every SBT record built in optix_common.cpp is a bare header of exactly these 32 bytes,
    // packed into buffers aligned to 16 bytes as OPTIX_SBT_RECORD_ALIGNMENT gives.
    OPTIX_SBT_RECORD_HEADER_SIZE = 32,
    OPTIX_SBT_RECORD_ALIGNMENT = 16,
    OPTIX_ACCEL_BUFFER_BYTE_ALIGNMENT = 128,
    OPTIX_INSTANCE_BYTE_ALIGNMENT = 16,
    OPTIX_AABB_BUFFER_BYTE_ALIGNMENT = 8,
    OPTIX_GEOMETRY_TRANSFORM_BYTE_ALIGNMENT = 16,
    OPTIX_TRANSFORM_BYTE_ALIGNMENT = 64,
    // Zero here leaves the register limit to the compiler; create_module passes it as
    // maxRegisterCount.
    OPTIX_COMPILE_DEFAULT_MAX_REGISTER_COUNT = 0,
    OPTIX_COMPILE_DEFAULT_MAX_PAYLOAD_TYPE_COUNT = 8,
    OPTIX_COMPILE_DEFAULT_MAX_PAYLOAD_VALUE_COUNT = 32
};

/// ABI the system asks the driver for, and the size of that ABI's table.
enum : unsigned int { ZARN_OPTIX_ABI_VERSION = 93, ZARN_OPTIX_FUNCTION_TABLE_SIZE = 400 };

// ---------------------------------------------------------------- structs
typedef void (*OptixLogCallback)(unsigned int level, const char *tag, const char *message, void *cbdata);

// Two eight-byte pointers, then two four-byte ints: 8 + 8 + 4 + 4 = 24 bytes, with validationMode
// at offset 20. The probe value-initializes it, so it passes no log callback and validation off.
typedef struct OptixDeviceContextOptions {
    OptixLogCallback logCallbackFunction;
    void *logCallbackData;
    int logCallbackLevel;
    OptixDeviceContextValidationMode validationMode;
} OptixDeviceContextOptions;

// 2 + 2 + 4 + 4 = 12 bytes, with no padding, since the two shorts fill the first four-byte slot.
typedef struct OptixMotionOptions {
    unsigned short numKeys;
    unsigned short flags;
    float timeBegin;
    float timeEnd;
} OptixMotionOptions;

// buildFlags and operation take bytes 0 to 7, and the 12-byte motion options follow at offset 8,
// giving 20 bytes with no trailing padding because the strictest alignment is four.
typedef struct OptixAccelBuildOptions {
    unsigned int buildFlags;
    OptixBuildOperation operation;
    OptixMotionOptions motionOptions;
} OptixAccelBuildOptions;

// Three size_t values the memory-usage query fills: the output size, the temporary size for a
// build and the temporary size for an update.
typedef struct OptixAccelBufferSizes {
    size_t outputSizeInBytes;
    size_t tempSizeInBytes;
    size_t tempUpdateSizeInBytes;
} OptixAccelBufferSizes;

// An eight-byte address, then a four-byte enum and four bytes of padding, for 16 bytes with type
// at offset 8.
typedef struct OptixAccelEmitDesc {
    CUdeviceptr result;
    OptixAccelPropertyType type;
} OptixAccelEmitDesc;

// Only pointers to these incomplete types are held, so their layouts are not needed here.
typedef struct OptixOpacityMicromapUsageCount OptixOpacityMicromapUsageCount;
typedef struct OptixDisplacementMicromapUsageCount OptixDisplacementMicromapUsageCount;

// The int at 0 is padded to 8, the two device pointers sit at 8 and 16, four unsigned ints fill 24
// to 39, and the usage-count pointer lands at 40 for 48 bytes in all.
typedef struct OptixBuildInputOpacityMicromap {
    int indexingMode;
    CUdeviceptr opacityMicromapArray;
    CUdeviceptr indexBuffer;
    unsigned int indexSizeInBytes;
    unsigned int indexStrideInBytes;
    unsigned int indexOffset;
    unsigned int numMicromapUsageCounts;
    const OptixOpacityMicromapUsageCount *micromapUsageCounts;
} OptixBuildInputOpacityMicromap;

// int plus four bytes of padding, then five device pointers at 8, 16, 24, 32 and 40, nine
// four-byte fields from 48 to 83, four bytes of padding, and the usage-count pointer at 88, for 96
// bytes.
typedef struct OptixBuildInputDisplacementMicromap {
    int indexingMode;
    CUdeviceptr displacementMicromapArray;
    CUdeviceptr displacementMicromapIndexBuffer;
    CUdeviceptr vertexDirectionsBuffer;
    CUdeviceptr vertexBiasAndScaleBuffer;
    CUdeviceptr triangleFlagsBuffer;
    unsigned int displacementMicromapIndexOffset;
    unsigned int displacementMicromapIndexStrideInBytes;
    unsigned int displacementMicromapIndexSizeInBytes;
    int vertexDirectionFormat;
    unsigned int vertexDirectionStrideInBytes;
    int vertexBiasAndScaleFormat;
    unsigned int vertexBiasAndScaleStrideInBytes;
    unsigned int triangleFlagsStrideInBytes;
    unsigned int numDisplacementMicromapUsageCounts;
    const OptixDisplacementMicromapUsageCount *displacementMicromapUsageCounts;
} OptixBuildInputDisplacementMicromap;

// The triangle input mixes 4- and 8-byte fields, so padding falls at 20 and 68; the two micromap
// sub-structs take offsets 96 (48 bytes) and 144 (96 bytes), giving 240 bytes in all.
typedef struct OptixBuildInputTriangleArray {
    const CUdeviceptr *vertexBuffers;
    unsigned int numVertices;
    OptixVertexFormat vertexFormat;
    unsigned int vertexStrideInBytes;
    CUdeviceptr indexBuffer;
    unsigned int numIndexTriplets;
    OptixIndicesFormat indexFormat;
    unsigned int indexStrideInBytes;
    CUdeviceptr preTransform;
    const unsigned int *flags;
    unsigned int numSbtRecords;
    CUdeviceptr sbtIndexOffsetBuffer;
    unsigned int sbtIndexOffsetSizeInBytes;
    unsigned int sbtIndexOffsetStrideInBytes;
    unsigned int primitiveIndexOffset;
    OptixTransformFormat transformFormat;
    OptixBuildInputOpacityMicromap opacityMicromap;
    OptixBuildInputDisplacementMicromap displacementMicromap;
} OptixBuildInputTriangleArray;

// Padding at 28 puts sbtIndexOffsetBuffer at 32, and the four-byte primitiveIndexOffset at 48 is
// followed by four bytes of padding, giving 56 bytes.
typedef struct OptixBuildInputCustomPrimitiveArray {
    const CUdeviceptr *aabbBuffers;
    unsigned int numPrimitives;
    unsigned int strideInBytes;
    const unsigned int *flags;
    unsigned int numSbtRecords;
    CUdeviceptr sbtIndexOffsetBuffer;
    unsigned int sbtIndexOffsetSizeInBytes;
    unsigned int sbtIndexOffsetStrideInBytes;
    unsigned int primitiveIndexOffset;
} OptixBuildInputCustomPrimitiveArray;

// An eight-byte device address followed by the count and the stride, 16 bytes with no padding.
typedef struct OptixBuildInputInstanceArray {
    CUdeviceptr instances;
    unsigned int numInstances;
    unsigned int instanceStride;
} OptixBuildInputInstanceArray;

// Curve and sphere inputs are never built by the system; only their place in
// the union matters, which the 1024-byte pad fixes.
typedef struct OptixBuildInput {
    // The four-byte type is padded to 8, so every union member starts at offset 8; the 1024-byte
    // pad is larger than the largest member (240 bytes), making the whole struct 8 + 1024 = 1032
    // bytes.
    OptixBuildInputType type;
    union {
        OptixBuildInputTriangleArray triangleArray;
        OptixBuildInputCustomPrimitiveArray customPrimitiveArray;
        OptixBuildInputInstanceArray instanceArray;
        char pad[1024];
    };
} OptixBuildInput;

// Six floats with no padding, 24 bytes.
typedef struct OptixAabb {
    float minX, minY, minZ;
    float maxX, maxY, maxZ;
} OptixAabb;

// A row-major 3x4 float matrix takes bytes 0 to 47, four unsigned ints take 48 to 63, the handle
// sits at 64, and two trailing pad words bring each instance to 80 bytes.
typedef struct OptixInstance {
    float transform[12];
    unsigned int instanceId;
    unsigned int sbtOffset;
    unsigned int visibilityMask;
    unsigned int flags;
    OptixTraversableHandle traversableHandle;
    unsigned int pad[2];
} OptixInstance;

// A four-byte count padded to eight before the semantics pointer, 16 bytes.
typedef struct OptixPayloadType {
    unsigned int numPayloadValues;
    const unsigned int *payloadSemantics;
} OptixPayloadType;

// Four eight-byte fields, 32 bytes.
typedef struct OptixModuleCompileBoundValueEntry {
    size_t pipelineParamOffsetInBytes;
    size_t sizeInBytes;
    const void *boundValuePtr;
    const char *annotation;
} OptixModuleCompileBoundValueEntry;

// Three four-byte values at 0, 4 and 8, four bytes of padding before boundValues at 16, two counts
// at 24 and 28, and payloadTypes at 32, for 40 bytes. A zero-filled record asks for default levels
// and no bound values.
typedef struct OptixModuleCompileOptions {
    int maxRegisterCount;
    OptixCompileOptimizationLevel optLevel;
    OptixCompileDebugLevel debugLevel;
    const OptixModuleCompileBoundValueEntry *boundValues;
    unsigned int numBoundValues;
    unsigned int numPayloadTypes;
    const OptixPayloadType *payloadTypes;
} OptixModuleCompileOptions;

// The ABI-93 record is 40 bytes; the trailing field (ABI 105) is kept and
// left zero because Dr.Jit's pipeline configuration copies 48 bytes from the
// pointer it is handed.
typedef struct OptixPipelineCompileOptions {
    // allowClusteredGeometry at offset 40 plus four bytes of tail padding makes 48 bytes; the
    // ABI-93 fields end at 40. The launch-params name pointer sits at 24 after padding at 20.
    int usesMotionBlur;
    unsigned int traversableGraphFlags;
    int numPayloadValues;
    int numAttributeValues;
    unsigned int exceptionFlags;
    const char *pipelineLaunchParamsVariableName;
    unsigned int usesPrimitiveTypeFlags;
    int allowOpacityMicromaps;
    int allowClusteredGeometry;
} OptixPipelineCompileOptions;

// create_pipeline sets the trace depth to 1.
typedef struct OptixPipelineLinkOptions {
    unsigned int maxTraceDepth;
} OptixPipelineLinkOptions;

// A module handle and an entry name, 16 bytes.
typedef struct OptixProgramGroupSingleModule {
    OptixModule module;
    const char *entryFunctionName;
} OptixProgramGroupSingleModule;

// Three module and entry-name pairs for the closest-hit, any-hit and intersection programs, 48
// bytes; a pair left null leaves that program out.
typedef struct OptixProgramGroupHitgroup {
    OptixModule moduleCH;
    const char *entryFunctionNameCH;
    OptixModule moduleAH;
    const char *entryFunctionNameAH;
    OptixModule moduleIS;
    const char *entryFunctionNameIS;
} OptixProgramGroupHitgroup;

// Two module and entry-name pairs, 32 bytes.
typedef struct OptixProgramGroupCallables {
    OptixModule moduleDC;
    const char *entryFunctionNameDC;
    OptixModule moduleCC;
    const char *entryFunctionNameCC;
} OptixProgramGroupCallables;

// kind and flags fill bytes 0 to 7, and the union, sized by its 48-byte hitgroup member, starts at
// 8, for 56 bytes. Raygen and miss are the same type at the same offset.
typedef struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind;
    unsigned int flags;
    union {
        OptixProgramGroupSingleModule raygen;
        OptixProgramGroupSingleModule miss;
        OptixProgramGroupSingleModule exception;
        OptixProgramGroupCallables callables;
        OptixProgramGroupHitgroup hitgroup;
    };
} OptixProgramGroupDesc;

// A single pointer; create_group value-initializes it to null.
typedef struct OptixProgramGroupOptions {
    const OptixPayloadType *payloadType;
} OptixProgramGroupOptions;

// Each record base is eight-byte aligned with its stride and count after it: miss stride at 24,
// hitgroup base at 32, hitgroup count at 44, callables base at 48, and 64 bytes in all.
typedef struct OptixShaderBindingTable {
    CUdeviceptr raygenRecord;
    CUdeviceptr exceptionRecord;
    CUdeviceptr missRecordBase;
    unsigned int missRecordStrideInBytes;
    unsigned int missRecordCount;
    CUdeviceptr hitgroupRecordBase;
    unsigned int hitgroupRecordStrideInBytes;
    unsigned int hitgroupRecordCount;
    CUdeviceptr callablesRecordBase;
    unsigned int callablesRecordStrideInBytes;
    unsigned int callablesRecordCount;
} OptixShaderBindingTable;

// Seven four-byte stack sizes, 28 bytes.
typedef struct OptixStackSizes {
    unsigned int cssRG;
    unsigned int cssMS;
    unsigned int cssCH;
    unsigned int cssAH;
    unsigned int cssIS;
    unsigned int cssCC;
    unsigned int dssDC;
} OptixStackSizes;

// Four four-byte fields, 16 bytes.
typedef struct OptixBuiltinISOptions {
    OptixPrimitiveType builtinISModuleType;
    int usesMotionBlur;
    unsigned int buildFlags;
    unsigned int curveEndcapFlags;
} OptixBuiltinISOptions;

// Four 64-bit words, 32 bytes.
typedef struct OptixRelocationInfo {
    unsigned long long info[4];
} OptixRelocationInfo;

// ---------------------------------------------------------------- entry points
// Prototypes of the table entries the system calls (ABI 93 signatures).
typedef OptixResult (*OptixQueryFunctionTableFn)(int abiId, unsigned int numOptions,
                                                 OptixQueryFunctionTableOptions *optionKeys,
                                                 const void **optionValues, void *functionTable,
                                                 size_t sizeOfTable);
// Both entry points map a result code to a C string.
typedef const char *(*OptixGetErrorNameFn)(OptixResult);
typedef const char *(*OptixGetErrorStringFn)(OptixResult);
// Writes the new device context through the last argument; the probe calls this entry through the
// table to test one context and destroys it again straight away.
typedef OptixResult (*OptixDeviceContextCreateFn)(CUcontext fromContext, const OptixDeviceContextOptions *options,
                                                  OptixDeviceContext *context);
typedef OptixResult (*OptixDeviceContextDestroyFn)(OptixDeviceContext context);
typedef OptixResult (*OptixDeviceContextGetPropertyFn)(OptixDeviceContext context, OptixDeviceProperty property,
                                                       void *value, size_t sizeInBytes);
// logString and logStringSize form an in/out buffer: the callers in optix_common.cpp pass a
// 2048-byte array and its size.
typedef OptixResult (*OptixModuleCreateFn)(OptixDeviceContext context,
                                           const OptixModuleCompileOptions *moduleCompileOptions,
                                           const OptixPipelineCompileOptions *pipelineCompileOptions,
                                           const char *input, size_t inputSize, char *logString,
                                           size_t *logStringSize, OptixModule *module);
typedef OptixResult (*OptixModuleDestroyFn)(OptixModule module);
// Creates numProgramGroups groups from as many descriptions into the output array; create_group
// passes 1, create_hit_object_groups passes 2.
typedef OptixResult (*OptixProgramGroupCreateFn)(OptixDeviceContext context,
                                                 const OptixProgramGroupDesc *programDescriptions,
                                                 unsigned int numProgramGroups,
                                                 const OptixProgramGroupOptions *options, char *logString,
                                                 size_t *logStringSize, OptixProgramGroup *programGroups);
typedef OptixResult (*OptixProgramGroupDestroyFn)(OptixProgramGroup programGroup);
typedef OptixResult (*OptixProgramGroupGetStackSizeFn)(OptixProgramGroup programGroup, OptixStackSizes *stackSizes,
                                                       OptixPipeline pipeline);
typedef OptixResult (*OptixPipelineCreateFn)(OptixDeviceContext context,
                                             const OptixPipelineCompileOptions *pipelineCompileOptions,
                                             const OptixPipelineLinkOptions *pipelineLinkOptions,
                                             const OptixProgramGroup *programGroups,
                                             unsigned int numProgramGroups, char *logString,
                                             size_t *logStringSize, OptixPipeline *pipeline);
typedef OptixResult (*OptixPipelineDestroyFn)(OptixPipeline pipeline);
// create_pipeline passes 0 and 0 for the two direct-callable sizes, 4096 for the continuation
// stack, and its caller's graph depth.
typedef OptixResult (*OptixPipelineSetStackSizeFn)(OptixPipeline pipeline,
                                                   unsigned int directCallableStackSizeFromTraversal,
                                                   unsigned int directCallableStackSizeFromState,
                                                   unsigned int continuationStackSize,
                                                   unsigned int maxTraversableGraphDepth);
typedef OptixResult (*OptixAccelComputeMemoryUsageFn)(OptixDeviceContext context,
                                                      const OptixAccelBuildOptions *accelOptions,
                                                      const OptixBuildInput *buildInputs,
                                                      unsigned int numBuildInputs,
                                                      OptixAccelBufferSizes *bufferSizes);
// Takes a temporary buffer and an output buffer with their sizes, writes the result handle through
// outputHandle, and fills numEmittedProperties descriptors as it builds.
typedef OptixResult (*OptixAccelBuildFn)(OptixDeviceContext context, CUstream stream,
                                         const OptixAccelBuildOptions *accelOptions,
                                         const OptixBuildInput *buildInputs, unsigned int numBuildInputs,
                                         CUdeviceptr tempBuffer, size_t tempBufferSizeInBytes,
                                         CUdeviceptr outputBuffer, size_t outputBufferSizeInBytes,
                                         OptixTraversableHandle *outputHandle,
                                         const OptixAccelEmitDesc *emittedProperties,
                                         unsigned int numEmittedProperties);
typedef OptixResult (*OptixAccelCompactFn)(OptixDeviceContext context, CUstream stream,
                                           OptixTraversableHandle inputHandle, CUdeviceptr outputBuffer,
                                           size_t outputBufferSizeInBytes, OptixTraversableHandle *outputHandle);
// Writes an OPTIX_SBT_RECORD_HEADER_SIZE-byte header to the host pointer; the callers in
// optix_common.cpp hand it 32-byte buffers aligned to 16.
typedef OptixResult (*OptixSbtRecordPackHeaderFn)(OptixProgramGroup programGroup, void *sbtRecordHeaderHostPointer);
// launch_counted always passes height and depth of 1, giving a one-dimensional launch of width
// threads.
typedef OptixResult (*OptixLaunchFn)(OptixPipeline pipeline, CUstream stream, CUdeviceptr pipelineParams,
                                     size_t pipelineParamsSize, const OptixShaderBindingTable *sbt,
                                     unsigned int width, unsigned int height, unsigned int depth);

} // extern "C"

// Byte offsets of the two table entries the availability probe calls.
enum : size_t {
    // The probe divides these byte offsets by sizeof(void *): 16 / 8 and 24 / 8 select slots 2 and
    // 3 of its pointer table.
    ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_CREATE = 16,
    ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_DESTROY = 24,
};

// ---------------------------------------------------------------- layout checks
static_assert(sizeof(void *) == 8, "the OptiX ABI is declared for LP64 / Win64");
static_assert(sizeof(OptixDeviceContextOptions) == 24, "");
static_assert(offsetof(OptixDeviceContextOptions, validationMode) == 20, "");
static_assert(sizeof(OptixMotionOptions) == 12, "");
static_assert(sizeof(OptixAccelBuildOptions) == 20, "");
static_assert(offsetof(OptixAccelBuildOptions, motionOptions) == 8, "");
static_assert(sizeof(OptixAccelBufferSizes) == 24, "");
static_assert(sizeof(OptixAccelEmitDesc) == 16, "");
static_assert(offsetof(OptixAccelEmitDesc, type) == 8, "");
static_assert(sizeof(OptixBuildInputOpacityMicromap) == 48, "");
static_assert(offsetof(OptixBuildInputOpacityMicromap, micromapUsageCounts) == 40, "");
static_assert(sizeof(OptixBuildInputDisplacementMicromap) == 96, "");
static_assert(offsetof(OptixBuildInputDisplacementMicromap, triangleFlagsBuffer) == 40, "");
static_assert(offsetof(OptixBuildInputDisplacementMicromap, displacementMicromapIndexOffset) == 48, "");
static_assert(offsetof(OptixBuildInputDisplacementMicromap, displacementMicromapUsageCounts) == 88, "");
static_assert(sizeof(OptixBuildInputTriangleArray) == 240, "");
static_assert(offsetof(OptixBuildInputTriangleArray, indexBuffer) == 24, "");
static_assert(offsetof(OptixBuildInputTriangleArray, numIndexTriplets) == 32, "");
static_assert(offsetof(OptixBuildInputTriangleArray, preTransform) == 48, "");
static_assert(offsetof(OptixBuildInputTriangleArray, flags) == 56, "");
static_assert(offsetof(OptixBuildInputTriangleArray, numSbtRecords) == 64, "");
static_assert(offsetof(OptixBuildInputTriangleArray, sbtIndexOffsetBuffer) == 72, "");
static_assert(offsetof(OptixBuildInputTriangleArray, sbtIndexOffsetSizeInBytes) == 80, "");
static_assert(offsetof(OptixBuildInputTriangleArray, primitiveIndexOffset) == 88, "");
static_assert(offsetof(OptixBuildInputTriangleArray, transformFormat) == 92, "");
static_assert(offsetof(OptixBuildInputTriangleArray, opacityMicromap) == 96, "");
static_assert(offsetof(OptixBuildInputTriangleArray, displacementMicromap) == 144, "");
static_assert(sizeof(OptixBuildInputCustomPrimitiveArray) == 56, "");
static_assert(offsetof(OptixBuildInputCustomPrimitiveArray, flags) == 16, "");
static_assert(offsetof(OptixBuildInputCustomPrimitiveArray, numSbtRecords) == 24, "");
static_assert(offsetof(OptixBuildInputCustomPrimitiveArray, sbtIndexOffsetBuffer) == 32, "");
static_assert(offsetof(OptixBuildInputCustomPrimitiveArray, primitiveIndexOffset) == 48, "");
static_assert(sizeof(OptixBuildInputInstanceArray) == 16, "");
static_assert(sizeof(OptixBuildInput) == 1032, "");
static_assert(offsetof(OptixBuildInput, triangleArray) == 8, "");
static_assert(offsetof(OptixBuildInput, instanceArray) == 8, "");
static_assert(sizeof(OptixAabb) == 24, "");
static_assert(sizeof(OptixInstance) == 80, "");
static_assert(offsetof(OptixInstance, instanceId) == 48, "");
static_assert(offsetof(OptixInstance, sbtOffset) == 52, "");
static_assert(offsetof(OptixInstance, visibilityMask) == 56, "");
static_assert(offsetof(OptixInstance, flags) == 60, "");
static_assert(offsetof(OptixInstance, traversableHandle) == 64, "");
static_assert(sizeof(OptixPayloadType) == 16, "");
static_assert(sizeof(OptixModuleCompileBoundValueEntry) == 32, "");
static_assert(sizeof(OptixModuleCompileOptions) == 40, "");
static_assert(offsetof(OptixModuleCompileOptions, boundValues) == 16, "");
static_assert(offsetof(OptixModuleCompileOptions, numPayloadTypes) == 28, "");
static_assert(offsetof(OptixModuleCompileOptions, payloadTypes) == 32, "");
static_assert(sizeof(OptixPipelineCompileOptions) == 48, "");
static_assert(offsetof(OptixPipelineCompileOptions, exceptionFlags) == 16, "");
static_assert(offsetof(OptixPipelineCompileOptions, pipelineLaunchParamsVariableName) == 24, "");
static_assert(offsetof(OptixPipelineCompileOptions, usesPrimitiveTypeFlags) == 32, "");
static_assert(offsetof(OptixPipelineCompileOptions, allowOpacityMicromaps) == 36, "");
static_assert(offsetof(OptixPipelineCompileOptions, allowClusteredGeometry) == 40, "");
static_assert(sizeof(OptixPipelineLinkOptions) == 4, "");
static_assert(sizeof(OptixProgramGroupSingleModule) == 16, "");
static_assert(sizeof(OptixProgramGroupHitgroup) == 48, "");
static_assert(sizeof(OptixProgramGroupCallables) == 32, "");
static_assert(sizeof(OptixProgramGroupDesc) == 56, "");
static_assert(offsetof(OptixProgramGroupDesc, hitgroup) == 8, "");
static_assert(sizeof(OptixProgramGroupOptions) == 8, "");
static_assert(sizeof(OptixShaderBindingTable) == 64, "");
static_assert(offsetof(OptixShaderBindingTable, missRecordStrideInBytes) == 24, "");
static_assert(offsetof(OptixShaderBindingTable, hitgroupRecordBase) == 32, "");
static_assert(offsetof(OptixShaderBindingTable, hitgroupRecordCount) == 44, "");
static_assert(offsetof(OptixShaderBindingTable, callablesRecordBase) == 48, "");
static_assert(sizeof(OptixStackSizes) == 28, "");
static_assert(sizeof(OptixBuiltinISOptions) == 16, "");
static_assert(sizeof(OptixRelocationInfo) == 32, "");
