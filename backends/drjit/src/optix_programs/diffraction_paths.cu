// OptiX programs of the diffraction paths module (parameter record `DfrPathParams` as the
// constant "params"). The programs come with the query that owns them; until
// then nothing registers under the module's name, so building a pipeline of
// it fails in optixModuleCreate.
#include "shared/optix/dfr_path_params.h"
