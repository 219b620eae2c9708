# shared/: host-device builders of the triangle and edge trees.
zarn_sources(shared
  KERNEL bvh/build.cu bvh/triangle_query.cu edge/bvh_build.cu edge/edge_aabb.cu edge/collapse.cu)
