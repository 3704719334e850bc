// What a login whose password is public may not change. Anyone who read the
// documentation logs in with such a password, so it changes nothing that
// guards the card, keeps it reachable and running, or guards its operator,
// and nothing of the card's streams: the members below, and the files
// uploads would put in their place (uploads.cpp). Every member whose
// setting runs a program (the command runner: ip, sed, route, systemctl,
// date, reboot, vrsn) is among them, and every member of the forwarder and
// the decoder; a test walks the live tree to hold it so.
#include "ws.h"

#include <kerrow/param.h>

#include <string_view>

namespace ws {

namespace {

// A member, or a whole subtree: its route and every route below it. Routes
// are the tree's own (the parameter a client's route found), so no
// spelling of a client's passes by.
struct guarded_route {
    std::string_view route;
    bool subtree;
    const char *why;
};

constexpr guarded_route kGuarded[] = {
    // The accounts: every member of every row, an account's own password
    // included (its peers log in with the documented one).
    {"websocket/users", true, kPublicChangesNoAccount},
    // The web server: any set restarts it, even to the value it has, which
    // closes every page open on it.
    {"websocket/port", false, kPublicChangesNoServer},
    {"frame/websocket_service", false, kPublicChangesNoServer},
    // Certificates and keys: what the card's certificate and signing
    // request say, which customer certificate is in use, new keys, and the
    // deletion of the customer certificate.
    {"frame/country_name", false, kPublicChangesNoCertificate},
    {"frame/state_name", false, kPublicChangesNoCertificate},
    {"frame/locality_name", false, kPublicChangesNoCertificate},
    {"frame/organization_name", false, kPublicChangesNoCertificate},
    {"frame/organization_unit_name", false, kPublicChangesNoCertificate},
    {"frame/common_name", false, kPublicChangesNoCertificate},
    {"frame/email_address", false, kPublicChangesNoCertificate},
    {"frame/certificate_file_name", false, kPublicChangesNoCertificate},
    {"frame/security_newfile_state", false, kPublicChangesNoCertificate},
    {"frame/security_generate_csrfile", false, kPublicChangesNoCertificate},
    {"frame/delete_certificate_file_state", false, kPublicChangesNoCertificate},
    {"frame/fips_140-3_mode", false, kPublicChangesNoFips},
    // The clock: set at once, or through the time server it follows
    // (sessions expire by it).
    {"frame/system_time", false, kPublicChangesNoClock},
    {"frame/timezone", false, kPublicChangesNoClock},
    {"frame/ntp_server", false, kPublicChangesNoClock},
    // Settings profiles: applying one writes every setting, accounts'
    // digests among them; their names, creation, download and deletion.
    {"frame/settings_profiles", true, kPublicChangesNoProfile},
    {"frame/settings_profiles_add", true, kPublicChangesNoProfile},
    // Firmware packages, other files and every file of the media directory:
    // install, select, delete.
    {"version/available_firmware_versions", true, kPublicChangesNoFirmware},
    {"version/installed_firmware_versions", true, kPublicChangesNoFirmware},
    {"version/other_files", true, kPublicChangesNoFirmware},
    {"version/media_files", true, kPublicChangesNoFirmware},
    // The card's place on its network: addresses, masks and DHCP of each
    // port (ip, sed of the networkd unit, a networkd restart) and the
    // default route.
    {"frame/ethernet_interfaces", true, kPublicChangesNoNetwork},
    {"frame/gateway_address", false, kPublicChangesNoNetwork},
    // The card's services (systemctl start, stop, enable).
    {"frame/snmp_service", false, kPublicChangesNoService},
    {"frame/avahi", false, kPublicChangesNoService},
    // Its identity: the host name it announces and the chassis number that
    // sets it apart from linked chassis (handed to every slave).
    {"frame/hostname", false, kPublicChangesNoIdentity},
    {"frame/chassis_number", false, kPublicChangesNoIdentity},
    // A reboot of the card, and with it of every slave.
    {"version/reboot", false, kPublicRestartsNothing},
    // The front panel's menus: the operator's way back onto a card its
    // network no longer reaches.
    {"frontpanel/register_menu", false, kPublicChangesNoPanel},
    {"frontpanel/remove_menu", false, kPublicChangesNoPanel},
    // The card's streams: every row of the forwarder (inputs, outputs and
    // their services and remaps, KLV sources, CA sessions), their
    // addresses, protocols, passphrases, keys and entitlements (written to
    // the receivers' key files), the rows' creation and removal; every
    // setting of the decoder.
    {"mcastfwdr", true, kPublicChangesNoStream},
    {"decode", true, kPublicChangesNoStream},
};

// A slave card's tree as the master mirrors it: "proxy/carrier_N/" and the
// slave's own route. A set there is applied by the slave, so it is guarded
// as the same member of this card is.
constexpr std::string_view kMirrorPrefix = "proxy/carrier_";

std::string_view unmirrored(std::string_view route)
{
    if (!route.starts_with(kMirrorPrefix))
        return route;
    size_t i = kMirrorPrefix.size();
    const size_t digits = i;
    while (i < route.size() && route[i] >= '0' && route[i] <= '9')
        ++i;
    if (i == digits || i >= route.size() || route[i] != '/')
        return route;
    return route.substr(i + 1);
}

} // namespace

const char *public_login_refusal(std::string_view route)
{
    route = unmirrored(route);
    for (const guarded_route &g : kGuarded) {
        if (route == g.route)
            return g.why;
        if (g.subtree && route.size() > g.route.size() && route.starts_with(g.route) && route[g.route.size()] == '/')
            return g.why;
    }
    return nullptr;
}

const char *ws_guarded_refusal(const ws_client &c, param_context *p)
{
    if (!c.user || !c.user->password_public || !p)
        return nullptr;
    const char *route = kd_param_get_scope(p);
    return public_login_refusal(route ? route : "");
}

} // namespace ws
