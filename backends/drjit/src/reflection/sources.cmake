# reflection/: reflection chains, their accumulation, EPC paths and fields.
zarn_sources(reflection
  CORE records_reflection.cpp reflection_trace_symbolic.cpp reflection_trace_run.cpp reflection_trace_native.cpp
       reflection_accumulation_native.cpp reflection_accumulation_ad.cpp reflection_epc_run.cpp
       reflection_epc_native.cpp reflection_epc_field_native.cpp reflection_epc_field_ad.cpp
  KERNEL reflection_trace_kernel.cu reflection_accumulation_kernel.cu reflection_dedup.cu reflection_epc_kernel.cu
         reflection_epc_field_kernel.cu)
