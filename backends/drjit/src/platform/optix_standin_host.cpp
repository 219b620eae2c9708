// Host API of the OptiX stand-in: the function table, device contexts,
// modules, program groups, pipelines, SBT headers and launches.
#include "optix_standin_internal.h"
#include "pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace zarn::optix_standin {

// ------------------------------------------------------------ module registry
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ModuleEntry> modules;
};

// Built on first use: registrations run during static initialisation of
// whichever library holds the programs.
Registry &registry() {
    // Allocated on the heap and never deleted, so the registry stays usable even for registrations
    // or lookups that run while other static objects are being destroyed.
    static Registry *r = new Registry();
    return *r;
}

} // namespace

// Creates the module's entry on first mention of its name; registering the same entry name again
// in the same module replaces the earlier function.
ProgramRegistration::ProgramRegistration(const char *module, const char *entry, ProgramFn fn) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.modules[module].programs[entry] = fn;
}

// Records the variable's byte size and the function that yields its address; a second registration
// under the same module and name overwrites the first.
ParamsRegistration::ParamsRegistration(const char *module, const char *name, size_t size, ParamsAddressFn address) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.modules[module].params[name] = ParamsVariable{ size, address };
}

// Returns a pointer into the map after the lock is released; std::map nodes keep their addresses
// across later insertions and nothing here erases entries, so a Module may hold this pointer for
// the life of the process.
const ModuleEntry *find_module(const std::string &name) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.modules.find(name);
    return it == r.modules.end() ? nullptr : &it->second;
}

// ------------------------------------------------------------ driver answers
namespace {

// Guards `answers`, which set_probe_answers writes and every entry point that consults the probe
// answers reads through current_answers().
std::mutex answers_mutex;
ProbeAnswers answers;
// Counts every call of query_function_table, including calls that then fail.
std::atomic<uint64_t> query_count{ 0 };
// Any non-null value serves: the stand-in has one "device" and never reads it.
std::atomic<void *> context_handle{ (void *) (uintptr_t) 0x5a41524e };
// Only its address matters: driver_library() hands it out as the library handle and
// driver_symbol() accepts no other.
char library_token = 0;

// Returns a copy, so a caller sees one consistent set of answers without holding the lock while it
// acts on them.
ProbeAnswers current_answers() {
    std::lock_guard<std::mutex> guard(answers_mutex);
    return answers;
}

/// Writes `message` into an OptiX log buffer the way the driver does: as
/// much as fits, NUL-terminated, and the full size back into `size`.
void write_log(char *log, size_t *size, const std::string &message) {
    // With no size pointer nothing is written, not even the log text.
    if (!size)
        return;
    if (log && *size > 0) {
        // Example: *size 8 and a 20-character message copy 7 characters plus the NUL, then *size
        // becomes 21, telling the caller how large a buffer the full message needs.
        size_t n = std::min(*size - 1, message.size());
        std::memcpy(log, message.data(), n);
        log[n] = '\0';
    }
    *size = message.size() + 1;
}

// Objects created minus objects destroyed, per kind; live_objects() reports them.
std::atomic<int64_t> live_modules{ 0 }, live_groups{ 0 }, live_pipelines{ 0 };
// One-shot result for pipeline_create: nonzero makes the next creation that reaches the check fail
// with this value, and the exchange there resets it to 0.
std::atomic<int> next_pipeline_create_result{ 0 };

// The magic is set on construction so that valid_context can tell a context handed out here from
// other non-null pointers.
struct DeviceContext {
    uint32_t magic = 0x5a435458u;
};

// Reads the magic through the handle, so any non-null handle passed in must point at readable
// memory.
bool valid_context(OptixDeviceContext ctx) {
    return ctx && ((DeviceContext *) ctx)->magic == 0x5a435458u;
}

/// Deletes an object the stand-in handed out and counts it as released.
template <typename Object, typename Handle> OptixResult destroy_counted(Handle handle, std::atomic<int64_t> &live) {
    // A null handle is rejected without touching the counter.
    if (!handle)
        return OPTIX_ERROR_INVALID_VALUE;
    delete (Object *) handle;
    --live;
    return OPTIX_SUCCESS;
}

} // namespace

// Each counter is loaded on its own, so the three values are not one atomic snapshot when other
// threads create or destroy objects meanwhile.
LiveObjects live_objects() {
    LiveObjects o;
    o.modules = live_modules.load();
    o.program_groups = live_groups.load();
    o.pipelines = live_pipelines.load();
    return o;
}
void fail_next_pipeline_create(int result) { next_pipeline_create_result.store(result); }

void set_probe_answers(const ProbeAnswers &a) {
    std::lock_guard<std::mutex> guard(answers_mutex);
    answers = a;
}
ProbeAnswers probe_answers() { return current_answers(); }
// Returns the previous context, so a caller can restore it later.
void *set_cuda_context(void *context) { return context_handle.exchange(context); }
void *cuda_context() { return context_handle.load(); }
uint64_t function_table_query_count() { return query_count.load(); }
void *driver_library() { return &library_token; }

// One context for the whole process, built on first call and never destroyed here; it carries the
// magic, so every entry point accepts it.
OptixDeviceContext process_context() {
    static DeviceContext *context = new DeviceContext();
    return (OptixDeviceContext) context;
}

// ------------------------------------------------------------ entry points
namespace {

const char *get_error_name(OptixResult r) {
    switch (r) {
        case OPTIX_SUCCESS: return "OPTIX_SUCCESS";
        case OPTIX_ERROR_INVALID_VALUE: return "OPTIX_ERROR_INVALID_VALUE";
        case OPTIX_ERROR_INVALID_INPUT: return "OPTIX_ERROR_INVALID_INPUT";
        case OPTIX_ERROR_INVALID_DEVICE_CONTEXT: return "OPTIX_ERROR_INVALID_DEVICE_CONTEXT";
        case OPTIX_ERROR_LAUNCH_FAILURE: return "OPTIX_ERROR_LAUNCH_FAILURE";
        case OPTIX_ERROR_NOT_COMPATIBLE: return "OPTIX_ERROR_NOT_COMPATIBLE";
        case OPTIX_ERROR_NOT_SUPPORTED: return "OPTIX_ERROR_NOT_SUPPORTED";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH";
        default: return "Unknown OptixResult code";
    }
}

const char *get_error_string(OptixResult r) {
    switch (r) {
        case OPTIX_SUCCESS: return "Success";
        case OPTIX_ERROR_INVALID_VALUE: return "Invalid value";
        case OPTIX_ERROR_INVALID_INPUT: return "Invalid input";
        case OPTIX_ERROR_INVALID_DEVICE_CONTEXT: return "Invalid device context";
        case OPTIX_ERROR_LAUNCH_FAILURE: return "Launch failure";
        case OPTIX_ERROR_NOT_COMPATIBLE: return "Not compatible";
        case OPTIX_ERROR_NOT_SUPPORTED: return "Not supported";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "Unsupported ABI version";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "Function table size mismatch";
        default: return "Unknown OptixResult code";
    }
}

// A forced create_result wins over every other check, even a null output pointer; the CUDA context
// and options are not read, and each successful call allocates a fresh context.
OptixResult device_context_create(CUcontext, const OptixDeviceContextOptions *, OptixDeviceContext *context) {
    ProbeAnswers a = current_answers();
    if (a.create_result != 0)
        return (OptixResult) a.create_result;
    if (!context)
        return OPTIX_ERROR_INVALID_VALUE;
    *context = (OptixDeviceContext) new DeviceContext();
    return OPTIX_SUCCESS;
}

// The handle is validated before the forced answer is consulted, and the context is deleted even
// when a forced destroy_result is then returned.
OptixResult device_context_destroy(OptixDeviceContext context) {
    ProbeAnswers a = current_answers();
    if (!valid_context(context))
        return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    delete (DeviceContext *) context;
    if (a.destroy_result != 0)
        return (OptixResult) a.destroy_result;
    return OPTIX_SUCCESS;
}

// Every property here is an unsigned int, so any other size is rejected; the values are fixed
// constants independent of the context.
OptixResult device_context_get_property(OptixDeviceContext context, OptixDeviceProperty property, void *value,
                                        size_t size) {
    if (!valid_context(context))
        return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    if (!value || size != sizeof(unsigned int))
        return OPTIX_ERROR_INVALID_VALUE;
    unsigned int v;
    switch (property) {
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH: v = 31; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH: v = 2; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_PRIMITIVES_PER_GAS: v = 1u << 29; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCES_PER_IAS: v = 1u << 24; break;
        case OPTIX_DEVICE_PROPERTY_RTCORE_VERSION: v = 0; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCE_ID: v = 0x0fffffffu; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK: v = 8; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_RECORDS_PER_GAS: v = 1u << 24; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_OFFSET: v = 0x0fffffffu; break;
        case OPTIX_DEVICE_PROPERTY_SHADER_EXECUTION_REORDERING: v = 0; break;
        default: return OPTIX_ERROR_INVALID_VALUE;
    }
    std::memcpy(value, &v, sizeof v);
    return OPTIX_SUCCESS;
}

// The input is taken as a registered module name: at most input_size bytes, cut at the first NUL,
// so input "mod\0xyz" with size 7 looks up "mod"; module compile options are not read.
OptixResult module_create(OptixDeviceContext context, const OptixModuleCompileOptions *,
                          const OptixPipelineCompileOptions *pipeline_options, const char *input, size_t input_size,
                          char *log, size_t *log_size, OptixModule *module) {
    if (!valid_context(context))
        return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    if (!pipeline_options || !input || !module)
        return OPTIX_ERROR_INVALID_VALUE;
    std::string name(input, strnlen(input, input_size));
    const ModuleEntry *entry = find_module(name);
    if (!entry) {
        write_log(log, log_size, "CPU module \"" + name + "\" is not registered");
        return OPTIX_ERROR_INVALID_INPUT;
    }
    // A successful creation still writes the log, leaving it empty and *log_size at 1.
    write_log(log, log_size, "");
    Module *m = new Module();
    m->entry = entry;
    *module = (OptixModule) m;
    ++live_modules;
    return OPTIX_SUCCESS;
}

OptixResult module_destroy(OptixModule module) { return destroy_counted<Module>(module, live_modules); }

// Compares only strlen(prefix) bytes; strncmp stops at a NUL in `name`, so a name shorter than the
// prefix never matches.
bool has_prefix(const char *name, const char *prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

/// Resolves one (module, entry) pair of a program-group description. Both
/// null leaves the slot empty; anything else must name a registered program
/// of the expected kind.
bool resolve_program(OptixModule module, const char *entry, const char *prefix, ProgramFn &fn,
                     const ModuleEntry *&owner, std::string &error) {
    // Cleared first so an empty slot or a failure leaves the group's slot null rather than stale.
    fn = nullptr;
    owner = nullptr;
    if (!module && !entry)
        return true;
    if (!module || !entry) {
        // Example: entry "__miss__a" without a module gives "program group entry __miss__a has no
        // module".
        error = std::string("program group entry ") + (entry ? entry : "(null)") +
                (module ? " has no name" : " has no module");
        return false;
    }
    if (!has_prefix(entry, prefix)) {
        error = std::string("entry function \"") + entry + "\" does not start with " + prefix;
        return false;
    }
    // The owner returned is the registry entry behind the module, which pipeline_create later uses
    // to collect that module's launch-parameter variable.
    const ModuleEntry *m = ((Module *) module)->entry;
    auto it = m->programs.find(entry);
    if (it == m->programs.end()) {
        error = std::string("unable to find entry function \"") + entry + "\" in the module";
        return false;
    }
    fn = it->second;
    owner = m;
    return true;
}

// All or nothing: the groups array is written and the counter raised only when every description
// resolves; otherwise every group built so far is freed by `made`.
OptixResult program_group_create(OptixDeviceContext context, const OptixProgramGroupDesc *descs, unsigned int count,
                                 const OptixProgramGroupOptions *, char *log, size_t *log_size,
                                 OptixProgramGroup *groups) {
    if (!valid_context(context))
        return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    if (!descs || !groups || count == 0)
        return OPTIX_ERROR_INVALID_VALUE;
    std::vector<std::unique_ptr<ProgramGroup>> made;
    std::string error;
    // The loop stops after the first description that sets an error, so only that first message
    // reaches the log.
    for (unsigned int i = 0; i < count && error.empty(); ++i) {
        const OptixProgramGroupDesc &d = descs[i];
        auto g = std::make_unique<ProgramGroup>();
        g->kind = d.kind;
        switch (d.kind) {
            case OPTIX_PROGRAM_GROUP_KIND_RAYGEN:
                // Unlike miss and hit-group slots, which may be left empty, a raygen group must
                // name both a module and an entry.
                if (!d.raygen.module || !d.raygen.entryFunctionName)
                    error = "a raygen program group needs a module and an entry function";
                else
                    resolve_program(d.raygen.module, d.raygen.entryFunctionName, "__raygen__", g->fn[0], g->module[0], error);
                break;
            case OPTIX_PROGRAM_GROUP_KIND_MISS:
                resolve_program(d.miss.module, d.miss.entryFunctionName, "__miss__", g->fn[0], g->module[0], error);
                break;
            case OPTIX_PROGRAM_GROUP_KIND_HITGROUP:
                // The && chain stops at the first slot that fails; resolve_program has already put
                // its message into `error`.
                resolve_program(d.hitgroup.moduleCH, d.hitgroup.entryFunctionNameCH, "__closesthit__",
                                g->fn[kClosestHit], g->module[kClosestHit], error) &&
                    resolve_program(d.hitgroup.moduleAH, d.hitgroup.entryFunctionNameAH, "__anyhit__",
                                    g->fn[kAnyHit], g->module[kAnyHit], error) &&
                    resolve_program(d.hitgroup.moduleIS, d.hitgroup.entryFunctionNameIS, "__intersection__",
                                    g->fn[kIntersection], g->module[kIntersection], error);
                break;
            case OPTIX_PROGRAM_GROUP_KIND_EXCEPTION:
                // An exception group is created with all slots null.
                break;  // exceptions are never raised on the CPU
            default:
                error = "program group kind is not supported by the CPU stand-in";
        }
        // Pushed even when this description failed; the vector owns it until the error return
        // frees it.
        made.push_back(std::move(g));
    }
    if (!error.empty()) {
        write_log(log, log_size, error);
        return OPTIX_ERROR_INVALID_VALUE;
    }
    write_log(log, log_size, "");
    // Reached only with no error, so the loop ran all `count` descriptions and `made` holds
    // exactly `count` groups.
    for (unsigned int i = 0; i < count; ++i)
        groups[i] = (OptixProgramGroup) made[i].release();
    live_groups += count;
    return OPTIX_SUCCESS;
}

OptixResult program_group_destroy(OptixProgramGroup group) { return destroy_counted<ProgramGroup>(group, live_groups); }

// The pipeline argument is not read; sizes depend only on which program slots the group filled.
OptixResult program_group_get_stack_size(OptixProgramGroup group, OptixStackSizes *sizes, OptixPipeline) {
    if (!group || !sizes)
        return OPTIX_ERROR_INVALID_VALUE;
    const ProgramGroup &g = *(ProgramGroup *) group;
    *sizes = OptixStackSizes{};
    // Nominal sizes: the CPU runs programs on the thread's own stack.
    switch (g.kind) {
        case OPTIX_PROGRAM_GROUP_KIND_RAYGEN: sizes->cssRG = g.fn[0] ? 64 : 0; break;
        case OPTIX_PROGRAM_GROUP_KIND_MISS: sizes->cssMS = g.fn[0] ? 16 : 0; break;
        case OPTIX_PROGRAM_GROUP_KIND_HITGROUP:
            sizes->cssCH = g.fn[kClosestHit] ? 32 : 0;
            sizes->cssAH = g.fn[kAnyHit] ? 16 : 0;
            sizes->cssIS = g.fn[kIntersection] ? 16 : 0;
            break;
        default: break;
    }
    return OPTIX_SUCCESS;
}

OptixResult pipeline_create(OptixDeviceContext context, const OptixPipelineCompileOptions *compile_options,
                            const OptixPipelineLinkOptions *link_options, const OptixProgramGroup *groups,
                            unsigned int count, char *log, size_t *log_size, OptixPipeline *pipeline) {
    if (!valid_context(context))
        return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    // `groups` may be null only when `count` is 0, in which case a pipeline with no parameter
    // variables is made.
    if (!compile_options || !link_options || !pipeline || (count > 0 && !groups))
        return OPTIX_ERROR_INVALID_VALUE;
    // Checked after the argument checks, so a call rejected above leaves the forced result for the
    // next call; once reached it is consumed whatever follows.
    if (int forced = next_pipeline_create_result.exchange(0)) {
        write_log(log, log_size, "pipeline creation failed as a test asked");
        return (OptixResult) forced;
    }
    // Same bound as the max-trace-depth property device_context_get_property reports.
    if (link_options->maxTraceDepth > 31) {
        write_log(log, log_size, "maxTraceDepth is larger than 31");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    auto p = std::make_unique<Pipeline>();
    p->max_trace_depth = link_options->maxTraceDepth;
    const char *name = compile_options->pipelineLaunchParamsVariableName;
    // Modules already visited, so a module shared by several groups, or by several slots of one
    // hit group, adds its variable once.
    std::vector<const ModuleEntry *> seen;
    for (unsigned int i = 0; i < count; ++i) {
        // A null group rejects the whole creation; the unique_ptr frees the partly filled
        // pipeline.
        if (!groups[i])
            return OPTIX_ERROR_INVALID_VALUE;
        const ProgramGroup &g = *(ProgramGroup *) groups[i];
        for (const ModuleEntry *m : g.module) {
            if (!m || std::find(seen.begin(), seen.end(), m) != seen.end())
                continue;
            seen.push_back(m);
            // Without a launch-parameter variable name, modules are still marked as seen but
            // contribute no variable.
            if (!name)
                continue;
            // Only modules that registered a variable under this exact name contribute; others
            // link silently.
            auto it = m->params.find(name);
            if (it != m->params.end())
                p->params.push_back(it->second);
        }
    }
    write_log(log, log_size, "");
    *pipeline = (OptixPipeline) p.release();
    ++live_pipelines;
    return OPTIX_SUCCESS;
}

OptixResult pipeline_destroy(OptixPipeline pipeline) { return destroy_counted<Pipeline>(pipeline, live_pipelines); }

// The first two sizes are accepted but not stored; only continuation stack size and graph depth
// are kept.
OptixResult pipeline_set_stack_size(OptixPipeline pipeline, unsigned int, unsigned int, unsigned int continuation,
                                    unsigned int graph_depth) {
    if (!pipeline)
        return OPTIX_ERROR_INVALID_VALUE;
    Pipeline &p = *(Pipeline *) pipeline;
    p.continuation_stack_size = continuation;
    p.max_traversable_graph_depth = graph_depth;
    return OPTIX_SUCCESS;
}

// Copies the group's kind and all three program slots into the header, so a record stays usable
// after the group itself is destroyed.
OptixResult sbt_record_pack_header(OptixProgramGroup group, void *header) {
    if (!group || !header)
        return OPTIX_ERROR_INVALID_VALUE;
    const ProgramGroup &g = *(ProgramGroup *) group;
    // Slot order follows ProgramGroup::fn: raygen or miss in slot 0, hit groups in HitProgram
    // order.
    SbtHeader h{ kSbtMagic, (uint32_t) g.kind, { g.fn[0], g.fn[1], g.fn[2] } };
    std::memcpy(header, &h, sizeof h);
    return OPTIX_SUCCESS;
}

// The stream is not read; the launch runs on the CPU and returns only after every launch index has
// run.
OptixResult launch(OptixPipeline pipeline, CUstream, CUdeviceptr params, size_t params_size,
                   const OptixShaderBindingTable *sbt, unsigned int width, unsigned int height, unsigned int depth) {
    if (!pipeline || !sbt)
        return OPTIX_ERROR_INVALID_VALUE;
    const Pipeline &p = *(const Pipeline *) pipeline;
    // The raygen record must begin with a header packed from a raygen group that has a program,
    // else the launch is rejected before anything runs.
    const SbtHeader *rg = sbt_header(sbt->raygenRecord);
    if (!rg || rg->kind != OPTIX_PROGRAM_GROUP_KIND_RAYGEN || !rg->fn[0])
        return OPTIX_ERROR_INVALID_VALUE;
    if (params_size > 0 && !params)
        return OPTIX_ERROR_INVALID_VALUE;
    // The block passed may not exceed any linked module's variable: a 16-byte variable and
    // params_size 24 are rejected.
    for (const ParamsVariable &v : p.params)
        if (params_size > v.size)
            return OPTIX_ERROR_INVALID_VALUE;
    // The product is taken in 64 bits, so 65536 x 65536 x 2 gives 2^33 instead of wrapping.
    uint64_t total = (uint64_t) width * height * depth;
    // Any zero dimension runs nothing and succeeds, after all the checks above.
    if (total == 0)
        return OPTIX_SUCCESS;

    // The launch's own copy of the parameter block; each worker copies it into
    // its thread's variable before running a chunk of launch indices.
    std::vector<unsigned char> block;
    size_t var_size = 0;
    for (const ParamsVariable &v : p.params)
        var_size = std::max(var_size, v.size);
    // Sized to the larger of the block and the biggest variable, zero-filled: an 8-byte block with
    // a 16-byte variable copies 16 bytes, the last 8 zero.
    block.assign(std::max(var_size, params_size), 0);
    if (params_size > 0)
        std::memcpy(block.data(), (const void *) (uintptr_t) params, params_size);

    // Lives on this stack and is shared through the Launch below with every LaunchContext, so a
    // failure in any run shows in the result.
    std::atomic<bool> failed{ false };
    // Everything the worker needs, passed as one pointer because run_blocks takes a context
    // pointer and a lambda without captures.
    struct Launch {
        const Pipeline *pipeline;
        const OptixShaderBindingTable *sbt;
        const unsigned char *block;
        std::atomic<bool> *failed;
        ProgramFn raygen;
        unsigned int width, height, depth;
        uint64_t total, run_length;
    } run{ &p, sbt, block.data(), &failed, rg->fn[0], width, height, depth, total, 64 };
    // Runs of 64 launch indices (longer for launches of more than 2^38) on
    // the system's pool for native work (pool.h), where the Dr.Jit kernels
    // that computed the launch's inputs ran just before.
    if (total / run.run_length >= UINT32_MAX)
        run.run_length = total / UINT32_MAX + 1;
    // Ceiling division: total 1000 with run length 64 gives 16 runs, the last covering indices 960
    // to 999.
    const uint64_t runs = (total + run.run_length - 1) / run.run_length;
    // Each call gets a range [r0, r1) of run numbers and builds its own LaunchContext and
    // DeviceState, so calls share only the read-only Launch and the failed flag.
    platform::run_blocks((uint32_t) runs, &run, [](void *ctx_, uint32_t r0, uint32_t r1) {
        const Launch &l = *(const Launch *) ctx_;
        // Done once per call, before any raygen program of the chunk runs, filling each variable
        // from the launch's block.
        for (const ParamsVariable &v : l.pipeline->params)
            std::memcpy(v.address(), l.block, v.size);
        LaunchContext ctx;
        ctx.pipeline = l.pipeline;
        // The SBT is copied by value into the context.
        ctx.sbt = *l.sbt;
        ctx.dims[0] = l.width;
        ctx.dims[1] = l.height;
        ctx.dims[2] = l.depth;
        ctx.failed = l.failed;
        DeviceState state{};
        state.launch_dims[0] = l.width;
        state.launch_dims[1] = l.height;
        state.launch_dims[2] = l.depth;
        // Data of the raygen record starts right after its header.
        state.sbt_data = l.sbt->raygenRecord + OPTIX_SBT_RECORD_HEADER_SIZE;
        // The thread's previous launch and state are saved and put back after the chunk, so a
        // thread that was already inside a launch finds its own values again.
        LaunchContext *saved_launch = current_launch();
        DeviceState *saved_state = current_device_state();
        current_launch() = &ctx;
        const uint64_t wh = (uint64_t) l.width * l.height;
        // Clamps the last run, which may be shorter than run_length.
        const uint64_t end = std::min<uint64_t>(l.total, (uint64_t) r1 * l.run_length);
        for (uint64_t i = (uint64_t) r0 * l.run_length; i < end; ++i) {
            // Index decomposition, x fastest: width 4 and height 3 turn i = 17 into (1, 1, 1),
            // since 17 % 4 = 1, (17 / 4) % 3 = 1 and 17 / 12 = 1.
            state.launch_index[0] = (unsigned int) (i % l.width);
            state.launch_index[1] = (unsigned int) ((i / l.width) % l.height);
            state.launch_index[2] = (unsigned int) (i / wh);
            // Set again before every raygen call rather than once, so whatever a previous call
            // left in the thread's slot is replaced.
            current_device_state() = &state;
            l.raygen();
        }
        current_launch() = saved_launch;
        current_device_state() = saved_state;
    });
    // Read only after run_blocks returns, so every run has finished, whether or not any of them
    // failed.
    return failed.load() ? OPTIX_ERROR_LAUNCH_FAILURE : OPTIX_SUCCESS;
}

// ABI-93 table slots, in order; unused slots stay null.
struct TableSlot {
    const char *name;
    void *fn;
};

// Order defines the table layout: slot i lands at byte offset i * sizeof(void *), and a null fn
// leaves that entry null in the caller's table.
const std::vector<TableSlot> &table_slots() {
    static const std::vector<TableSlot> slots = {
        { "optixGetErrorName", (void *) &get_error_name },
        { "optixGetErrorString", (void *) &get_error_string },
        { "optixDeviceContextCreate", (void *) &device_context_create },
        { "optixDeviceContextDestroy", (void *) &device_context_destroy },
        { "optixDeviceContextGetProperty", (void *) &device_context_get_property },
        { "optixDeviceContextSetLogCallback", nullptr },
        { "optixDeviceContextSetCacheEnabled", nullptr },
        { "optixDeviceContextSetCacheLocation", nullptr },
        { "optixDeviceContextSetCacheDatabaseSizes", nullptr },
        { "optixDeviceContextGetCacheEnabled", nullptr },
        { "optixDeviceContextGetCacheLocation", nullptr },
        { "optixDeviceContextGetCacheDatabaseSizes", nullptr },
        { "optixModuleCreate", (void *) &module_create },
        { "optixModuleCreateWithTasks", nullptr },
        { "optixModuleGetCompilationState", nullptr },
        { "optixModuleDestroy", (void *) &module_destroy },
        { "optixBuiltinISModuleGet", nullptr },
        { "optixTaskExecute", nullptr },
        { "optixProgramGroupCreate", (void *) &program_group_create },
        { "optixProgramGroupDestroy", (void *) &program_group_destroy },
        { "optixProgramGroupGetStackSize", (void *) &program_group_get_stack_size },
        { "optixPipelineCreate", (void *) &pipeline_create },
        { "optixPipelineDestroy", (void *) &pipeline_destroy },
        { "optixPipelineSetStackSize", (void *) &pipeline_set_stack_size },
        { "optixAccelComputeMemoryUsage", (void *) &accel_compute_memory_usage },
        { "optixAccelBuild", (void *) &accel_build },
        { "optixAccelGetRelocationInfo", nullptr },
        { "optixCheckRelocationCompatibility", nullptr },
        { "optixAccelRelocate", nullptr },
        { "optixAccelCompact", (void *) &accel_compact },
        { "optixAccelEmitProperty", nullptr },
        { "optixConvertPointerToTraversableHandle", nullptr },
        { "optixOpacityMicromapArrayComputeMemoryUsage", nullptr },
        { "optixOpacityMicromapArrayBuild", nullptr },
        { "optixOpacityMicromapArrayGetRelocationInfo", nullptr },
        { "optixOpacityMicromapArrayRelocate", nullptr },
        { "optixDisplacementMicromapArrayComputeMemoryUsage", nullptr },
        { "optixDisplacementMicromapArrayBuild", nullptr },
        { "optixSbtRecordPackHeader", (void *) &sbt_record_pack_header },
        { "optixLaunch", (void *) &launch },
        { "optixPlaceholder001", nullptr },
        { "optixPlaceholder002", nullptr },
        { "optixDenoiserCreate", nullptr },
        { "optixDenoiserDestroy", nullptr },
        { "optixDenoiserComputeMemoryResources", nullptr },
        { "optixDenoiserSetup", nullptr },
        { "optixDenoiserInvoke", nullptr },
        { "optixDenoiserComputeIntensity", nullptr },
        { "optixDenoiserComputeAverageColor", nullptr },
        { "optixDenoiserCreateWithUserModel", nullptr },
    };
    return slots;
}

} // namespace

// The query options are not read; order matters, since the count rises first and a forced
// query_result then wins over the ABI and size checks.
OptixResult query_function_table(int abi_id, unsigned int, OptixQueryFunctionTableOptions *, const void **,
                                 void *table, size_t size) {
    ++query_count;
    ProbeAnswers a = current_answers();
    if (a.query_result != 0)
        return (OptixResult) a.query_result;
    if (abi_id != (int) ZARN_OPTIX_ABI_VERSION)
        return OPTIX_ERROR_UNSUPPORTED_ABI_VERSION;
    const auto &slots = table_slots();
    // The caller's table must be exactly the size of all slots, 50 pointers, or nothing is
    // written.
    if (size != slots.size() * sizeof(void *) || !table)
        return OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH;
    void **out = (void **) table;
    for (size_t i = 0; i < slots.size(); ++i)
        out[i] = slots[i].fn;
    // Applied after the full copy, so only those two entries come out null.
    if (a.table_missing_context) {
        out[ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_CREATE / sizeof(void *)] = nullptr;
        out[ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_DESTROY / sizeof(void *)] = nullptr;
    }
    return OPTIX_SUCCESS;
}

static_assert(ZARN_OPTIX_FUNCTION_TABLE_SIZE == 50 * sizeof(void *), "");

// Resolves only optixQueryFunctionTable, and only for the handle from driver_library(), unless the
// probe answers hide that export.
void *driver_symbol(void *library, const char *name) {
    if (library != &library_token || !name)
        return nullptr;
    if (std::strcmp(name, "optixQueryFunctionTable") == 0 && !current_answers().export_missing)
        return (void *) &query_function_table;
    return nullptr;
}

// Linear search by slot name; an unused slot and an unknown name both yield null, so a caller
// cannot tell them apart.
void *lookup(const char *name) {
    if (!name)
        return nullptr;
    for (const TableSlot &s : table_slots())
        if (std::strcmp(s.name, name) == 0)
            return s.fn;
    return nullptr;
}

} // namespace zarn::optix_standin
