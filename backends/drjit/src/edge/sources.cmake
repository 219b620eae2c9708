# edge/: the edge structures and the nearest-edge queries.
zarn_sources(edge
  CORE scene_edge.cpp scene_edge_walk.cpp scene_edge_optix.cpp scene_edge_optix_query.cpp scene_edge_queries.cpp
  KERNEL edge_bvh.cu edge_optix_aabb.cu)
