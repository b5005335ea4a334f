#include "slm_updater/dfu/package_writer.hpp"

#include <zip.h>

#include <stdexcept>

namespace slm::dfu {

namespace {
std::string zip_open_error(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return msg;
}
}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
               std::optional<std::time_t> mtime) {
    const auto u8 = path.u8string();
    int err = 0;
    zip_t* za =
        zip_open(std::string(u8.begin(), u8.end()).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        throw std::runtime_error("cannot create " + path.string() + ": " + zip_open_error(err));
    try {
        for (const auto& m : members) {
            zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
            if (!src) throw std::runtime_error(zip_strerror(za));
            const zip_int64_t idx =
                zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
            if (idx < 0) {
                zip_source_free(src);
                throw std::runtime_error(zip_strerror(za));
            }
            const auto i = static_cast<zip_uint64_t>(idx);
            if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0 ||
                (mtime && zip_file_set_mtime(za, i, *mtime, 0) != 0))
                throw std::runtime_error(zip_strerror(za));
        }
    } catch (...) {
        zip_discard(za);
        throw;
    }
    if (zip_close(za) != 0) {
        const std::string msg = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("cannot write " + path.string() + ": " + msg);
    }
}

}  // namespace slm::dfu
