/*
 * Moves parameter values in and out as text, and gives the plug-in two write-only parameters of
 * its own. create_menu_params hangs one counted context on both; their callbacks fetch it with
 * ctx_of and pass the work to the menu_daemon it points to. The callbacks are noexcept, so
 * std::bad_alloc is caught inside them and becomes a failure answer, or null for the choices; one
 * that escaped would end the process.
 */
#include "params.h"

#include "../interfaces/menu_daemon.h"

#include <kerrow/log.h>
#include <kerrow/ref.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace fp {

namespace {

// The context both parameters carry as their user data.
struct menu_params {
    menu_daemon *mdi;
    const std::string *menu_dir;
};

menu_params *ctx_of(param_context *p) { return static_cast<menu_params *>(kd_param_get_userdata(p)); }

bool accessible(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

param_set_result setup_register_menu(param_context *p, const char *text) noexcept
{
    menu_params *ctx = ctx_of(p);
    if (!ctx || !text)
        return PARAM_SET_FAILURE;
    try {
        const char *tag = ctx->mdi->tag();
        std::string path = text;
        // A text that is readable as it stands is used unchanged; otherwise it is taken as a name
        // under the menu directory, even with a leading slash ("/x.mnu" becomes menu_dir +
        // "//x.mnu"). A file missing there as well is only warned about and still registered.
        if (!accessible(path)) {
            KD_LOG(KD_LOG_INFO, "[%s] Adding root path %s\n", tag, text);
            path = *ctx->menu_dir + "/" + text;
            if (!accessible(path))
                KD_LOG(KD_LOG_WARNING, "[%s] Could not find menu %s to register\n", tag, path.c_str());
        }
        if (ctx->mdi->mdi_register_menu(false, path, uint32_t(path.size())) != 0) {
            KD_LOG(KD_LOG_ERR, "[%s] Failed to register menu %s\n", tag, path.c_str());
            return PARAM_SET_FAILURE;
        }
        KD_LOG(KD_LOG_INFO, "[%s] Registered menu %s\n", tag, path.c_str());
        return PARAM_SET_SUCCESS;
    } catch (const std::bad_alloc &) {
        return PARAM_SET_FAILURE;
    }
}

// A NULL-terminated table of texts in one malloc block (pointers first,
// texts behind them), registered for the reader to release.
const char **make_table(const std::vector<std::string> &texts)
{
    // One extra pointer slot ends the table. For "qv" and "system" with 8-byte pointers that is 3
    // * 8 + 3 + 7 = 34 bytes, texts starting at byte 24. The slot is never written: calloc's zeros
    // are the terminator.
    size_t bytes = (texts.size() + 1) * sizeof(char *);
    for (const auto &t : texts)
        bytes += t.size() + 1;
    auto **table = static_cast<char **>(std::calloc(1, bytes));
    if (!table)
        return nullptr;
    char *pos = reinterpret_cast<char *>(table + texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
        std::memcpy(pos, texts[i].c_str(), texts[i].size() + 1);
        table[i] = pos;
        pos += texts[i].size() + 1;
    }
    // No destructor callback is needed, since the texts lie in the same block as the pointers.
    kd_ref_init_ptr(table, nullptr);
    return const_cast<const char **>(table);
}

const char **setup_update_remove_menu_choices(param_context *p) noexcept
{
    menu_params *ctx = ctx_of(p);
    try {
        // Without a context the reader gets a table holding just the terminator; null means that
        // memory ran out.
        return make_table(ctx ? ctx->mdi->remove_choices() : std::vector<std::string>{});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

param_set_result setup_unregister_menu_choice(param_context *p, const char *text) noexcept
{
    menu_params *ctx = ctx_of(p);
    if (!ctx || !text)
        return PARAM_SET_FAILURE;
    try {
        return ctx->mdi->unregister_choice(text) == 0 ? PARAM_SET_SUCCESS : PARAM_SET_FAILURE;
    } catch (const std::bad_alloc &) {
        return PARAM_SET_FAILURE;
    }
}

// Runs the destructor only; it must not free the block, which the reference counting manages.
void free_menu_params(void *block) { static_cast<menu_params *>(block)->~menu_params(); }

} // namespace

std::string param_get_value(param_context *p)
{
    char *text = kd_param_get_value_text(p);
    if (!text)
        return {};
    // Copied before the free, so the result never points into the released block.
    std::string out(cut_text(text, kValueTextMax));
    std::free(text);
    return out;
}

int param_set_value(const char *tag, param_context *p, const char *text)
{
    const param_type type = kd_param_get_type(p);
    kd_param_set set = nullptr;
    const char *kind = nullptr;
    switch (type) {
    case PARAMTYPE_NUMBER:
        set = kd_param_get_number_ops(p)->set;
        kind = "number";
        break;
    case PARAMTYPE_CHOICE:
        set = kd_param_get_choice_ops(p)->set;
        kind = "choice";
        break;
    case PARAMTYPE_STRING:
        set = kd_param_get_string_ops(p)->set;
        kind = "string";
        break;
    case PARAMTYPE_SET:
        set = kd_param_get_set_ops(p)->set;
        kind = "string";
        break;
    default: return 0; // lists, tables and placeholders hold no value
    }
    // Tested apart from the missing setter, because a read-only parameter may still carry a set
    // operation, which must not be reached.
    if (kd_param_get_readwrite(p) == PARAMCTRL_RDONLY || !set) {
        KD_LOG(KD_LOG_INFO, "[%s] %s is read only. Set not permitted.\n", tag, kd_param_get_label(p));
        return -1;
    }
    KD_LOG(KD_LOG_INFO, "[%s] Type is %s with value='%s'\n", tag, kind, text);
    // The text goes to the owner unparsed, even for a number; "junk" for a number is the owner's
    // to refuse and comes back as -1.
    return set(p, text) == PARAM_SET_SUCCESS ? 0 : -1;
}

bool create_menu_params(param_context *top, menu_daemon *mdi, const std::string *menu_dir)
{
    // Each parameter holds a counted reference to one shared context.
    void *block = std::malloc(sizeof(menu_params));
    if (!block)
        return false;
    new (block) menu_params{mdi, menu_dir};
    kd_ref_init_ptr(block, free_menu_params);
    // The && stops at the first failure, so the choice is not tried when the string could not be
    // made.
    const bool ok = kd_param_alloc_string(top, nullptr, "Register Menu", PARAMCTRL_WRONLY, nullptr, nullptr,
                                          setup_register_menu, block) &&
                    kd_param_alloc_choice(top, nullptr, "Remove Menu", PARAMCTRL_WRONLY, nullptr, nullptr,
                                          setup_update_remove_menu_choices, setup_unregister_menu_choice, block);
    // Drops the creator's own reference on success and failure alike; if neither parameter took
    // one, the context goes here.
    kd_ref_free_safe(&block); // the parameters keep it alive
    return ok;
}

} // namespace fp
