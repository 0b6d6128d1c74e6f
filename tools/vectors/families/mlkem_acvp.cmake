# NIST ACVP ML-KEM keyGen and encapDecap files.
vl_vector_family(SOURCES mlkem_acvp.cpp LIBS vl::pq)
if(VL_VECTOR_FAMILY_ADDED)
  vl_vector_test(NAME mlkem_acvp FILES
    ${VL_VECTORS_DIR}/ml-kem-768/acvp/ML-KEM-keyGen-FIPS203/internalProjection.json
    ${VL_VECTORS_DIR}/ml-kem-768/acvp/ML-KEM-encapDecap-FIPS203/internalProjection.json)
endif()
