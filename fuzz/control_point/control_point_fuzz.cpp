// Control point notifications as the DFU client takes them: the first input byte picks the
// request the notification is taken to answer, the rest is the notification. Only the
// documented errors may come out: DfuError for a bad response or receipt, std::runtime_error
// for a success payload too short to decode.
#include <cstdint>
#include <span>
#include <stdexcept>

#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/errors.hpp"

namespace dfu = slm::dfu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t ops[] = {dfu::OP_CREATE,  dfu::OP_SET_PRN, dfu::OP_CALC_CRC,
                                dfu::OP_EXECUTE, dfu::OP_SELECT,  data[0]};
    const std::uint8_t op = ops[data[0] % sizeof ops];
    const std::span<const std::uint8_t> item(data + 1, size - 1);
    try {
        const dfu::Bytes payload = dfu::check_response(op, item);
        if (op == dfu::OP_SELECT) (void)dfu::decode_select(payload);
        if (op == dfu::OP_CALC_CRC) (void)dfu::decode_crc(payload);
    } catch (const slm::DfuError&) {
    } catch (const std::runtime_error&) {
    }
    try {
        (void)dfu::parse_receipt(item);
    } catch (const slm::DfuError&) {
    }
    (void)dfu::res_name(op);
    return 0;
}
