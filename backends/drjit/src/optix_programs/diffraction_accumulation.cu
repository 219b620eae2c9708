// OptiX programs of the diffraction accumulation module (parameter record `DfrAccumParams` as the
// constant "params"). The programs come with the query that owns them; until
// then nothing registers under the module's name, so building a pipeline of
// it fails in optixModuleCreate.
#include "shared/optix/dfr_accum_params.h"
