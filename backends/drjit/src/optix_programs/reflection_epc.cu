// OptiX programs of the reflection EPC module (parameter record `ReflEpcParams` as the
// constant "params"). The programs come with the query that owns them; until
// then nothing registers under the module's name, so building a pipeline of
// it fails in optixModuleCreate.
#include "shared/optix/refl_epc_params.h"
