# surfel/: surfel scenes.
zarn_sources(surfel
  CORE surfel_records.cpp surfel_optix.cpp surfel_trace.cpp surfel_scene.cpp surfel_composite.cpp
       surfel_render.cpp surfel_intersect.cpp)
