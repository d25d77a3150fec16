/*
 * Loads a frei0r plugin from a shared object at run time and calls it through function pointers
 * looked up by name. The constructor opens the library, fills the pointers and runs f0r_init, so
 * the other methods call through them without a null check. The destructor runs f0r_deinit while
 * the code is still mapped and closes the library after it.
 */
#include "tests/plugin/frei0r_host.h"

#include <dlfcn.h>

#include <stdexcept>

namespace qm::test {
namespace {

template <class F>
void bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (!out) throw std::runtime_error(std::string("the plugin has no ") + name);
}

}  // namespace

const std::string& plugin_path() {
    static const std::string path = QM_PLUGIN_PATH;
    return path;
}

Frei0rPlugin::Frei0rPlugin(const std::string& path) {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the open
    // and not a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    bind(handle_, "f0r_init", init_);
    bind(handle_, "f0r_deinit", deinit_);
    bind(handle_, "f0r_get_plugin_info", plugin_info_);
    bind(handle_, "f0r_get_param_info", param_info_);
    bind(handle_, "f0r_construct", construct);
    bind(handle_, "f0r_destruct", destruct);
    bind(handle_, "f0r_set_param_value", set_param);
    bind(handle_, "f0r_get_param_value", get_param);
    bind(handle_, "f0r_update", update);
    init_();
}

Frei0rPlugin::~Frei0rPlugin() {
    deinit_();
    dlclose(handle_);
}

f0r_plugin_info_t Frei0rPlugin::info() const {
    f0r_plugin_info_t info{};
    plugin_info_(&info);
    return info;
}

f0r_param_info_t Frei0rPlugin::param_info(int index) const {
    f0r_param_info_t info{};
    param_info_(&info, index);
    return info;
}

int Frei0rPlugin::param_index(const std::string& name) const {
    for (int i = 0; i < info().num_params; ++i)
        if (name == param_info(i).name) return i;
    throw std::runtime_error("no parameter " + name);
}

void Frei0rPlugin::set_double(f0r_instance_t instance, int index, double value) const {
    set_param(instance, &value, index);
}

void Frei0rPlugin::set_string(f0r_instance_t instance, int index, const char* value) const {
    // A frei0r string parameter is passed as the address of a char pointer, hence &value and not
    // value.
    set_param(instance, &value, index);
}

double Frei0rPlugin::get_double(f0r_instance_t instance, int index) const {
    // A plugin that writes nothing leaves -1, which lies outside the [0, 1] range of a frei0r
    // double.
    double value = -1;
    get_param(instance, &value, index);
    return value;
}

std::string Frei0rPlugin::get_string(f0r_instance_t instance, int index) const {
    char* value = nullptr;
    get_param(instance, &value, index);
    return value ? value : "(null)";
}

}  // namespace qm::test
