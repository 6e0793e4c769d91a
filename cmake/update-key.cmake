# The check of the public key that a build trusts for updates, made when the build is configured:
# a key that Windows' CNG would import and then never verify against must not get that far.
# Also runs on its own, as the tests run it:
#   cmake -DVARNEL_UPDATE_PUBLIC_KEY=<key> -DVARNEL_TEST_UPDATE_KEY=<key> -P cmake/update-key.cmake

# Stops with an error unless `key` is empty (no updates) or the base64 of an uncompressed point on
# P-256 other than `test_key`, whose private half is public.
function(varnel_check_update_key key test_key)
  if(key STREQUAL "")
    return()
  endif()
  if(key STREQUAL test_key)
    message(FATAL_ERROR "VARNEL_UPDATE_PUBLIC_KEY is the tests' key, whose private half is public")
  endif()
  # Base64 of 65 bytes starting with 0x04: "B", 86 more characters and one "=".
  string(LENGTH "${key}" length)
  if(NOT key MATCHES "^B[A-Za-z0-9+/]+=$" OR NOT length EQUAL 88)
    message(FATAL_ERROR "VARNEL_UPDATE_PUBLIC_KEY is not the base64 of an uncompressed P-256 point")
  endif()
  # OpenSSL reads the point as a public key (a SubjectPublicKeyInfo of P-256: this fixed prefix,
  # then the point) only when it lies on the curve.
  find_program(VARNEL_PERL perl REQUIRED)
  find_program(VARNEL_OPENSSL openssl REQUIRED)
  execute_process(
    COMMAND ${VARNEL_PERL} -MMIME::Base64 -e
            "print pack('H*', '3059301306072a8648ce3d020106082a8648ce3d030107034200') . decode_base64($ARGV[0])"
            "${key}"
    COMMAND ${VARNEL_OPENSSL} pkey -pubin -inform DER -noout
    RESULT_VARIABLE read_key
    OUTPUT_QUIET ERROR_QUIET)
  if(NOT read_key EQUAL 0)
    message(FATAL_ERROR "VARNEL_UPDATE_PUBLIC_KEY is not a point on P-256")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  varnel_check_update_key("${VARNEL_UPDATE_PUBLIC_KEY}" "${VARNEL_TEST_UPDATE_KEY}")
endif()
