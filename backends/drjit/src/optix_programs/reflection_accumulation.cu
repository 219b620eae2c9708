// OptiX programs of the reflection accumulation module (parameter record `AccumParams` as the
// constant "params"). The programs come with the query that owns them; until
// then nothing registers under the module's name, so building a pipeline of
// it fails in optixModuleCreate.
#include "shared/optix/accum_params.h"
