// The frei0r entry points of quivermark.so: a filter named "quivermark" in
// the RGBA8888 colour model. Everything they do is in Instance and the
// parameter list; these functions only translate the C calls.
extern "C" {
#include <frei0r.h>
}


#include "plugin/instance.h"
#include "plugin/parameters.h"

// C linkage keeps the names unmangled and default visibility keeps them exported even in a build
// that hides symbols, since a host looks these functions up by name.
#define QM_EXPORT extern "C" __attribute__((visibility("default")))

using qm::plugin::Instance;

QM_EXPORT int f0r_init() {
    qm::plugin::params();  // builds the list (and its texts) once, up front
    return 1;
}

// Nothing to release here: the parameter list is a function-local static, and f0r_destruct frees
// each instance.
QM_EXPORT void f0r_deinit() {}

QM_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (!info) return;
    info->name = "quivermark";
    info->author = "Quivermark";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = QM_VERSION_MAJOR;
    info->minor_version = QM_VERSION_MINOR;
    // Valid indices run from 0 to this count less 1, and the set and get calls look them up in the
    // same list.
    info->num_params = static_cast<int>(qm::plugin::params().size());
    info->explanation =
        "Line boil: outlines shimmer like hand-drawn animation; optional colour fringes "
        "and animated grain, static or scanlines";
}

QM_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
    const auto list = qm::plugin::params();
    if (!info || index < 0 || static_cast<std::size_t>(index) >= list.size()) return;
    const qm::plugin::Param& param = list[static_cast<std::size_t>(index)];
    info->name = param.name;
    switch (param.kind) {
        case qm::plugin::ParamKind::number: info->type = F0R_PARAM_DOUBLE; break;
        case qm::plugin::ParamKind::boolean: info->type = F0R_PARAM_BOOL; break;
        // Choices and the frame rate both travel as strings, so they share this case.
        default: info->type = F0R_PARAM_STRING;
    }
    // This pointer goes into the list's own string. It stays valid after the return because the
    // list is built once and not changed afterwards.
    info->explanation = param.explanation.c_str();
}

QM_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    // An exception must not unwind into the C caller, so a failed construction becomes a null
    // instance, which the calls below ignore.
    try {
        return new Instance(width, height);
    } catch (...) {
        return nullptr;
    }
}

QM_EXPORT void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

QM_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance) static_cast<Instance*>(instance)->set_param(index, param);
}

QM_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance) static_cast<Instance*>(instance)->get_param(index, param);
}

QM_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe,
                          uint32_t* outframe) {
    if (instance) static_cast<Instance*>(instance)->update(time, inframe, outframe);
}
