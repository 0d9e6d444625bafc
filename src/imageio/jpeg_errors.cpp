#include "imageio/jpeg_errors.h"

#include "imageio/formats.h"

namespace {

[[noreturn]] void on_error(j_common_ptr cinfo) {
    if (cinfo->err->msg_code == JERR_BAD_PRECISION && cinfo->err->msg_parm.i[0] == 12) jpeg_fail(cinfo, kTwelveBitJpeg);
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    jpeg_fail(cinfo, text);
}

// Warnings that mean data is missing or damaged end the read; the others (a JFIF revision or an
// Adobe transform code it does not know, bytes between markers) leave the pixels whole.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    int code = cinfo->err->msg_code;
    if (code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC)
        return;
    on_error(cinfo);
}

void print_nothing(j_common_ptr) {}

}  // namespace

[[noreturn]] void jpeg_fail(j_common_ptr cinfo, const char* text) {
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "%s", text);
    std::longjmp(err->jump, 1);
}

void install_jpeg_errors(JpegErrors& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.pub.output_message = print_nothing;
    err.message[0] = '\0';
}
