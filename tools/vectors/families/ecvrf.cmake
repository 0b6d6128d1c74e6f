# RFC 9381 Appendix B transcriptions: ECVRF-EDWARDS25519-SHA512-TAI is checked; the ELL2
# suite's examples are counted as skipped.
vl_vector_family(SOURCES ecvrf.cpp LIBS vl::keytrans)
if(VL_VECTOR_FAMILY_ADDED)
  vl_vector_test(NAME ecvrf FILES
    ${VL_VECTORS_DIR}/ecvrf/ecvrf-edwards25519-sha512-tai.json
    ${VL_VECTORS_DIR}/ecvrf/ecvrf-edwards25519-sha512-ell2.json)
endif()
