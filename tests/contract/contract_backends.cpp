/*
 * Builds the backend a contract test asks for by name: a central together with the simulated world
 * it talks to. The sim backend keeps both in this process, while the qt one writes the world to a
 * JSON file, spawns a peer process that serves it and puts the system central in front. Both judge
 * a link from the peer's side, polling until it shows the wanted state or time runs out.
 * make_backend returns null where qt cannot run, which the tests turn into a skip.
 */
#include "contract_backends.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "slm_updater/ble/backend.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"

#if defined(SLM_WITH_QT)
#include <sdbus-c++/sdbus-c++.h>
#endif

extern char** environ;

namespace slm::ble::testing {
namespace {

template <class F>
bool wait_until(F pred, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that a state reached during the final sleep still
    // counts, and pred runs at least once even with seconds = 0.
    return pred();
}

class SimBackend : public Backend {
  public:
    explicit SimBackend(const nlohmann::json& world)
        : w_(sim::make_world_from_json(world)), central_(w_.world) {}
    Central& central() override { return central_; }
    bool wait_peer_connected(const std::string& address, bool up) override {
        // A peripheral advertises exactly while no central holds a link to it.
        return wait_until([&] {
            for (auto& p : w_.world->peripherals()) {
                auto adv = p->advertisement();
                if (adv && adv->device.address == address) return !up;
            }
            return up;
        });
    }

  private:
    // Must stay declared before central_, which is constructed from w_.world: members are
    // initialised in declaration order.
    sim::DefaultWorld w_;
    sim::SimCentral central_;
};

#if defined(SLM_WITH_QT)
// slm-bluez-peer on the private bus, serving the world; Qt Bluetooth in front of it.
class QtBackend : public Backend {
  public:
    QtBackend(const nlohmann::json& world, const PeerOptions& opts) {
        // The peer comes first: start_peer returns only after its "ready", so the central is made
        // with org.bluez already owned. Without a peer, pid_ stays -1 and config_ empty, which the
        // destructor tests.
        if (opts.start_peer) start_peer(world, opts);
        central_ = make_system_central();
    }
    ~QtBackend() override {
        central_.reset();
        if (pid_ > 0) {
            // The central is gone by now, so it never sees its peer vanish. waitpid then reaps the
            // child, so the old peer has ended before a next one can claim the bus name.
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
        if (!config_.empty()) std::filesystem::remove(config_);
    }
    Central& central() override { return *central_; }

    bool wait_peer_connected(const std::string& address, bool up) override {
        auto conn = sdbus::createSystemBusConnection();
        std::string path = "/org/bluez/hci0/dev_" + address;
        // C4:7A:1E:05:22:0B gives the object path /org/bluez/hci0/dev_C4_7A_1E_05_22_0B.
        for (auto& ch : path)
            if (ch == ':') ch = '_';
        auto proxy = sdbus::createProxy(*conn, "org.bluez", path);
        return wait_until([&] {
            try {
                const auto v = proxy->getProperty("Connected").onInterface("org.bluez.Device1");
                return v.get<bool>() == up;
            } catch (const sdbus::Error&) {
                return !up;  // no such device: no link
            }
        });
    }

  private:
    void start_peer(const nlohmann::json& world, const PeerOptions& opts) {
        config_ =
            std::filesystem::temp_directory_path() /
            ("slm-peer-" + std::to_string(getpid()) + "-" + std::to_string(++counter_) + ".json");
        std::ofstream(config_) << world.dump();
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's stdout becomes the pipe's write end, over which it reports "ready".
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args = {SLM_BLUEZ_PEER, "--sim-config", config_.string()};
        if (opts.no_adapter) args.push_back("--no-adapter");
        // The look-alike's habits of bluetoothd for this run of the suite (see slm-bluez-peer).
        if (const char* habits = std::getenv("SLM_PEER_HABITS"); habits && *habits) {
            args.push_back("--habits");
            args.push_back(habits);
        }
        // These pointers lead into the strings of args, so args must not change from here until
        // the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, SLM_BLUEZ_PEER, &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start slm-bluez-peer");
        posix_spawn_file_actions_destroy(&fa);
        // The parent has to drop its own write end: otherwise a peer that dies before "ready"
        // would never bring the read loop to end of file, and the loop would hang.
        close(fds[1]);
        // "ready" once org.bluez is owned.
        std::string line;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(fds[0]);
        if (line != "ready") throw std::runtime_error("slm-bluez-peer did not start: " + line);
    }

    static inline int counter_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path config_;
    std::unique_ptr<Central> central_;
};
#endif

}  // namespace

std::vector<std::string> backend_names() {
#if defined(SLM_WITH_QT)
    return {"sim", "qt"};
#else
    return {"sim"};
#endif
}

std::unique_ptr<Backend> make_backend(const std::string& name, const nlohmann::json& world,
                                      const PeerOptions& opts) {
    if (name == "sim") return std::make_unique<SimBackend>(world);
#if defined(SLM_WITH_QT)
    // Only on a private bus that stands in for the system bus (never the machine's own).
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The private bus is recognised by both variables being set and equal; in any other case the
    // qt backend is refused.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (name == "qt" && bus && session && std::string(bus) == session)
        return std::make_unique<QtBackend>(world, opts);
#endif
    (void)opts;
    return nullptr;
}

}  // namespace slm::ble::testing
