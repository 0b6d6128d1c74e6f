# The MLS working group's vector files (RFC 9420, ciphersuite 1).
vl_vector_family(SOURCES mls_wg.cpp LIBS vl_mls_vectors)
if(VL_VECTOR_FAMILY_ADDED)
  set(_vl_mls_dir ${VL_VECTORS_DIR}/mls)
  vl_vector_test(NAME mls_wg FILES
    ${_vl_mls_dir}/tree-math.json
    ${_vl_mls_dir}/deserialization.json
    ${_vl_mls_dir}/messages.json
    ${_vl_mls_dir}/crypto-basics.json
    ${_vl_mls_dir}/secret-tree.json
    ${_vl_mls_dir}/psk_secret.json
    ${_vl_mls_dir}/key-schedule.json
    ${_vl_mls_dir}/transcript-hashes.json
    ${_vl_mls_dir}/message-protection.json
    ${_vl_mls_dir}/welcome.json
    ${_vl_mls_dir}/tree-operations.json
    ${_vl_mls_dir}/tree-validation.json
    ${_vl_mls_dir}/treekem.json
    ${_vl_mls_dir}/passive-client-welcome.json)
endif()
