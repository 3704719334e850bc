// The door of every HTTP request, uploads, files and websocket handshakes
// alike: a request that two parties could read two ways, or that is larger
// than the card takes, is answered with its status before anything else
// looks at it.
//
// libwebsockets keeps a request's header fields in one buffer and drops a
// connection whose fields overflow it, without a status. Each field it
// knows is therefore cut at a limit of its own (the library skips the
// rest), so that an over-long URL or field still reaches this door and is
// answered; only header fields the library does not know can still fill
// the buffer (kHeaderSpace), which it answers by closing the connection.
#include "ws.h"

#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>

namespace ws {
namespace {

// RFC 9110 asks for request targets of 8000 octets at least.
constexpr int kMaxUrl = 8192;
// The header fields of a request together; browsers may carry many cookies
// of other pages on this host.
constexpr int kMaxHeaderBlock = 16384;
constexpr unsigned kStatusHeaderFieldsTooLarge = 431; // RFC 6585

// The tokens that hold the request target: the method's and its arguments.
constexpr lws_token_indexes kUrlTokens[] = {
    WSI_TOKEN_GET_URI,    WSI_TOKEN_POST_URI, WSI_TOKEN_OPTIONS_URI, WSI_TOKEN_PUT_URI,       WSI_TOKEN_PATCH_URI,
    WSI_TOKEN_DELETE_URI, WSI_TOKEN_CONNECT,  WSI_TOKEN_HEAD_URI,    WSI_TOKEN_HTTP_URI_ARGS,
};

bool is_url_token(int t)
{
    for (const lws_token_indexes u : kUrlTokens)
        if (u == t)
            return true;
    return false;
}

// A length the library stored whole, or one it cut at the limit.
int stored_length(lws *wsi, lws_token_indexes t)
{
    const int n = lws_hdr_total_length(wsi, t);
    return n > 0 ? n : 0;
}

// Content-Length: one field, a plain decimal number.
bool content_length_usable(lws *wsi)
{
    char text[32];
    if (lws_hdr_copy_fragment(wsi, text, sizeof text, WSI_TOKEN_HTTP_CONTENT_LENGTH, 1) >= 0)
        return false; // a second field: the two could be read either way
    const int n = lws_hdr_copy_fragment(wsi, text, sizeof text, WSI_TOKEN_HTTP_CONTENT_LENGTH, 0);
    if (n <= 0)
        return false;
    return std::strspn(text, "0123456789") == static_cast<size_t>(n);
}

} // namespace

const lws_token_limits *http_token_limits()
{
    static const lws_token_limits limits = [] {
        lws_token_limits l{};
        for (int t = 0; t < WSI_TOKEN_COUNT; ++t)
            l.token_limit[t] = static_cast<unsigned short>((is_url_token(t) ? kMaxUrl : kMaxHeaderBlock) + 1);
        return l;
    }();
    return &limits;
}

unsigned http_request_fault(lws *wsi)
{
    // A body framed two ways (its length, and chunks) lets two readers
    // disagree where the next request begins: refused, as is a length
    // given twice or unreadable.
    if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) > 0 &&
        (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0 || !content_length_usable(wsi)))
        return HTTP_STATUS_BAD_REQUEST;
    int url = 0, fields = 0;
    for (int t = 0; t < WSI_TOKEN_COUNT; ++t) {
        const int n = stored_length(wsi, static_cast<lws_token_indexes>(t));
        (is_url_token(t) ? url : fields) += n;
        if (!is_url_token(t) && n > kMaxHeaderBlock)
            return kStatusHeaderFieldsTooLarge; // cut at its limit
    }
    if (url > kMaxUrl)
        return HTTP_STATUS_REQ_URI_TOO_LONG;
    if (fields > kMaxHeaderBlock)
        return kStatusHeaderFieldsTooLarge;
    return 0;
}

} // namespace ws
