# Integration tests on the real kernel: each boots Debian's stock kernel under
# qemu through mdtool/vmtest/run-vm.sh, with the given programs (and their
# shared libraries) and one check script, and reads the verdict from the
# serial log.
#
#   ferrule_add_vm_test(NAME <test> CACHE <kernel dir> CHECKS <script>
#                       PROGRAMS <files...> [ENVIRONMENT <NAME=value...>])
#
# adds the test with label "vm"; it is skipped (77) only where qemu cannot run.
# Tests that load the same kernel modules share a CACHE directory.
function(ferrule_add_vm_test)
  cmake_parse_arguments(VM "" "NAME;CACHE;CHECKS" "PROGRAMS;ENVIRONMENT" ${ARGN})
  add_test(NAME ${VM_NAME}
      COMMAND sh "${PROJECT_SOURCE_DIR}/mdtool/vmtest/run-vm.sh" "${VM_CACHE}" "${VM_CHECKS}"
              ${VM_PROGRAMS})
  set_tests_properties(${VM_NAME} PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS vm ENVIRONMENT "${VM_ENVIRONMENT}")
endfunction()
