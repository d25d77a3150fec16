// The plugin as a host sees it: quivermark.so opened with dlopen and driven
// through its frei0r functions only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

namespace qm::test {

// Owns the library handle for its whole life. An instance made through construct has to be
// destroyed before this object, since destruct is code in that library.
class Frei0rPlugin {
public:
    explicit Frei0rPlugin(const std::string& path);
    ~Frei0rPlugin();
    // A copy would run f0r_deinit and dlclose a second time on the same handle.
    Frei0rPlugin(const Frei0rPlugin&) = delete;
    Frei0rPlugin& operator=(const Frei0rPlugin&) = delete;

    f0r_plugin_info_t info() const;
    f0r_param_info_t param_info(int index) const;
    int param_index(const std::string& name) const;

    // decltype takes the signatures from frei0r.h without evaluating the names, so this class
    // needs no link against the plugin's functions. Being public, these pointers let a test pass
    // raw arguments, null ones included.
    decltype(&f0r_construct) construct = nullptr;
    decltype(&f0r_destruct) destruct = nullptr;
    decltype(&f0r_set_param_value) set_param = nullptr;
    decltype(&f0r_get_param_value) get_param = nullptr;
    decltype(&f0r_update) update = nullptr;

    // Typed helpers.
    void set_double(f0r_instance_t instance, int index, double value) const;
    void set_string(f0r_instance_t instance, int index, const char* value) const;
    double get_double(f0r_instance_t instance, int index) const;
    std::string get_string(f0r_instance_t instance, int index) const;

private:
    void* handle_ = nullptr;
    decltype(&f0r_init) init_ = nullptr;
    decltype(&f0r_deinit) deinit_ = nullptr;
    decltype(&f0r_get_plugin_info) plugin_info_ = nullptr;
    decltype(&f0r_get_param_info) param_info_ = nullptr;
};

// The plugin built beside the tests.
const std::string& plugin_path();

// One instance, destroyed with the object.
class Frei0rInstance {
public:
    Frei0rInstance(const Frei0rPlugin& plugin, unsigned width, unsigned height)
        : plugin_(plugin), instance_(plugin.construct(width, height)) {}
    ~Frei0rInstance() { plugin_.destruct(instance_); }
    Frei0rInstance(const Frei0rInstance&) = delete;
    Frei0rInstance& operator=(const Frei0rInstance&) = delete;
    f0r_instance_t get() const { return instance_; }

private:
    // Held by reference: the plugin must outlive the instance, whose destructor calls through it.
    const Frei0rPlugin& plugin_;
    f0r_instance_t instance_;
};

}  // namespace qm::test
