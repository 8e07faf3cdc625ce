/*
 * ko_codecs - the self-contained codecs of rk_pdfcompress: a zlib inflater
 * for PDF streams, a raw Deflate decoder, a Deflate encoder, an LZW decoder
 * for PDF data, a baseline JPEG decoder and encoder, a PNG decoder and
 * encoder. They work on memory buffers and, for JPEG and PNG, on files.
 *
 * Each call stands alone for the caller. Outputs a codec allocates come from
 * malloc and are released by the caller with free. The Flate codecs
 * (inflate_decompress, inflate_png_unfilter, ko_deflate, ko_inflate) keep
 * all their state per call and share only constant tables, built once in a
 * thread-safe way: calls may run on several threads at once. The JPEG and
 * PNG codecs likewise build their tables once, thread-safely, and keep
 * their failure texts per thread (a text read on the thread whose call
 * failed): their calls may run on several threads at once too.
 */
#ifndef KO_CODECS_H
#define KO_CODECS_H

#include <stddef.h>
#include <stdint.h>

#ifndef RK_API
#  if defined(_WIN32)
#    if defined(RK_PDFCOMPRESS_BUILD)
#      define RK_API __declspec(dllexport)
#    else
#      define RK_API __declspec(dllimport)
#    endif
#  else
#    define RK_API __attribute__((visibility("default")))
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ----------------------------------------------------- zlib stream inflater */

/* Decode a zlib stream (2-byte header, Deflate data; the Adler-32 trailer is
 * not checked) into out[0..out_cap). *out_len is set to 0 on entry.
 * Returns 0 when decoded, *out_len = bytes produced (also when a data fault
 * stopped decoding part-way: the bytes before the fault are reported);
 * -1 when the buffer holds no usable result (header refused, input ran out,
 * output would not fit, out_cap > 2^30). out == (uint8_t *)-1 selects
 * measuring mode: nothing is written, no capacity test, *out_len = count.
 * Bytes of out beyond *out_len (up to out_cap) are unspecified. Reentrant;
 * allocates nothing. */
RK_API int32_t inflate_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                                  size_t *out_len);

/* Undo PNG row filters 0..4 in place, one byte per pixel: rows of
 * 1 + row_bytes bytes become floor(len / (row_bytes + 1)) rows of row_bytes
 * bytes back to back. 0 on success, -1 for row_bytes <= 0 or a filter > 4. */
RK_API int32_t inflate_png_unfilter(uint8_t *data, size_t len, int32_t row_bytes);

/* --------------------------------------------------------- Deflate encoder */

/* Compress in_len bytes into one zlib stream in a new heap block (*out,
 * *out_len). 0 on success; -1 when memory runs out (*out and *out_len are
 * then untouched). The output bytes are fixed by the algorithm: greedy
 * matching over hash chains of at most 128 candidates, one dynamic block per
 * 64 KiB. Reentrant: the match tables belong to the call. */
RK_API int32_t ko_deflate(const uint8_t *data, size_t in_len, uint8_t **out, size_t *out_len);

/* ----------------------------------------------------------- raw inflater */

/* Decode raw Deflate data into out[0..out_cap). Returns the number of bytes
 * written, or -1 on any fault (out may hold partial data). Reentrant: the
 * bit state and code tables belong to the call. */
RK_API int32_t ko_inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap);

/* ------------------------------------------------------------ LZW decoder */

/* Decode PDF LZWDecode data (9..12-bit codes, early change 0) into
 * out[0..out_cap). 0 on success with *out_len (may be NULL) set; -1 on
 * failure (out may hold partial data). */
RK_API int32_t lzw_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                              size_t *out_len);

/* lzw_decompress with the code-widening rule of PDF's /EarlyChange decode
 * parameter: early_change 0 widens the codes after the table entry that
 * brings the next free code to 512, 1024 and 2048 (exactly lzw_decompress),
 * any other value one entry earlier (511, 1023, 2047), which is what PDF
 * writers use when the parameter is absent. Data written that way decodes
 * wrongly through lzw_decompress. Same results and contract otherwise. */
RK_API int32_t lzw_decompress_early(const uint8_t *in, size_t in_len, uint8_t *out,
                                    size_t out_cap, size_t *out_len, int32_t early_change);

/* ------------------------------------------------------------------ JPEG */

/* Decode a sequential Huffman-coded 8-bit JPEG stream (SOF0 or SOF1, one
 * scan covering every component) to RGBA (A = 255). Colour spaces follow the
 * IJG library: 1 component is grey; 3 are YCbCr, or RGB with an Adobe
 * segment of transform 0 or (without JFIF and Adobe segments) component ids
 * 'R', 'G', 'B'; 4 are CMYK, or YCCK with a non-zero Adobe transform, turned
 * into RGB as R = C K / 255 when an Adobe segment marks the samples as
 * inverted, else R = (255 - C)(255 - K) / 255 (G, B likewise). Blocks a
 * scan cut short by a marker leaves out are mid-grey (sample 128).
 * Progressive, lossless, hierarchical, arithmetic-coded and 12-bit streams
 * are refused with a text naming the kind.
 * On success returns the pixels (width x height x 4, caller frees) and sets
 * *width, *height. On failure returns NULL, leaves *width, *height at 0 and
 * stores through message a pointer to a static text beginning "jpeg: ",
 * valid until the next failing JPEG decode on the same thread. */
RK_API uint8_t *ko_jpeg_decode_impl(const uint8_t *data, size_t size, int *width, int *height,
                                    const char **message);

/* Encode RGBA pixels (alpha ignored) as a baseline 4:4:4 JFIF stream; quality
 * picks one of four table pairs (<= 57, 58..66, 67..77, >= 78). Returns a new
 * heap block and sets *out_len, or NULL (invalid arguments leave *out_len
 * untouched; other failures set it to 0). Dimensions above 65,535 or a
 * pixel count of 2^31 or more are refused. */
RK_API uint8_t *ko_jpeg_write_mem(int width, int height, const uint8_t *pixels, int quality,
                                  size_t *out_len);

/* ko_jpeg_decode_impl on the contents of a file ("jpeg: cannot read file"
 * when it cannot be read; width and height then stay untouched). */
RK_API uint8_t *ko_jpeg_decode(const char *path, int *width, int *height, const char **message);

/* Encode at quality 75 and write to path. 1 when every byte was written. */
RK_API int ko_jpeg_write(const char *path, int width, int height, const uint8_t *pixels);

/* Dimensions and component count from a JPEG file's frame header. 1 with
 * the three values stored, else 0 with nothing stored. */
RK_API int ko_jpeg_info(const char *path, int *width, int *height, int *ncomp);

/* ------------------------------------------------------------------- PNG */

/* Decode a non-interlaced PNG file to 8-bit RGBA (caller frees). tRNS
 * applies to palettes and, as a colour key compared with the stored samples
 * (all 16 bits at depth 16), to grey and RGB images. On success
 * *err points at "" ; on failure NULL is returned, *width and *height are 0
 * and *err points at a static text beginning "png: " (valid until the next
 * failing call). err must not be NULL. */
RK_API uint8_t *ko_png_decode(const char *path, int *width, int *height, const char **err);

/* Encode 8-bit RGBA as a PNG file image (colour type 6, filter None, one
 * IDAT) in a new heap block; *out_len receives its length. NULL for
 * non-positive dimensions, NULL pointers or lack of memory. */
RK_API uint8_t *ko_png_encode(int width, int height, const uint8_t *rgba, size_t *out_len);

/* ko_png_encode and write the image to path. 1 when every byte was written. */
RK_API int ko_png_write(const char *path, int width, int height, const uint8_t *rgba);

#ifdef __cplusplus
}
#endif

#endif /* KO_CODECS_H */
