# The fuzz targets: name, and whether it needs zlib / libjpeg besides the
# library. Shared by the standalone fuzz build and by replay.cmake.
set(RK_FUZZ_TARGETS
  fuzz_job
  fuzz_load
  fuzz_decode_stream
  fuzz_rewrite_dict
  fuzz_dict_text
  fuzz_inflate
  fuzz_ko_inflate
  fuzz_lzw
  fuzz_jpeg_decode
  fuzz_jpeg_libjpeg
  fuzz_png_decode
  fuzz_deflate_roundtrip
  fuzz_jpeg_roundtrip)
set(RK_FUZZ_NEEDS_ZLIB fuzz_decode_stream fuzz_inflate fuzz_ko_inflate fuzz_deflate_roundtrip)
set(RK_FUZZ_NEEDS_JPEG fuzz_jpeg_roundtrip fuzz_jpeg_libjpeg)
# Targets that compare with libpng through the unit tests' libpng oracle.
set(RK_FUZZ_NEEDS_PNG fuzz_png_decode)
# Targets that compare with the previous stream inflater kept under tests/unit.
set(RK_FUZZ_NEEDS_PREVIOUS_INFLATE fuzz_inflate)
