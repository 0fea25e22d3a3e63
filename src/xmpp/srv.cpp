// Finding a domain's XMPP server: SRV order, the lookups through GIO's resolver, the connect walk.
#include "xmpp/srv.h"

#include <errno.h>
#include <gio/gio.h>
#include <string.h>
#include <sys/socket.h>

#include "base/tessel.h"

u32 get_glib_random(void* context, u32 bound)
{
    return (u32)g_random_int_range(0, (gint32)(bound < 0x7fffffffu ? bound + 1 : 0x7fffffff));
}

static bool is_root_target(String target)
{
    return target.size == 0 || target == ".";
}

// Moves the record at `from` to `to` (to <= from), keeping the order of those between.
static void move_record_back(SRVRecord* records, u32 from, u32 to)
{
    SRVRecord moved = records[from];
    for (u32 i = from; i > to; i--) records[i] = records[i - 1];
    records[to] = moved;
}

u32 order_srv_records(SRVRecord* records, u32 count, RandomSource random, void* random_context)
{
    if (count == 1 && is_root_target(records[0].target)) return 0;
    // A "." among other records names no host to connect to.
    u32 kept = 0;
    for (u32 i = 0; i < count; i++) {
        if (!is_root_target(records[i].target)) records[kept++] = records[i];
    }
    count = kept;
    // By priority, keeping the answer's order within one (a stable insertion sort: answers are short).
    for (u32 i = 1; i < count; i++) {
        u32 at = i;
        while (at > 0 && records[at - 1].priority > records[i].priority) at--;
        move_record_back(records, i, at);
    }
    for (u32 begin = 0; begin < count;) {
        u32 end = begin;
        while (end < count && records[end].priority == records[begin].priority) end++;
        // RFC 2782: those of weight 0 first, so that they are chosen only by a random 0.
        u32 zeros = begin;
        for (u32 i = begin; i < end; i++) {
            if (records[i].weight == 0) move_record_back(records, i, zeros++);
        }
        for (u32 next = begin; next + 1 < end; next++) {
            u64 sum = 0;
            for (u32 i = next; i < end; i++) sum += records[i].weight;
            u32 pick = random(random_context, (u32)sum);
            u32 chosen = end - 1;
            u64 running = 0;
            for (u32 i = next; i < end; i++) {
                running += records[i].weight;
                if (running >= pick) {
                    chosen = i;
                    break;
                }
            }
            move_record_back(records, chosen, next);
        }
        begin = end;
    }
    return count;
}

const char* get_server_connect_failure_reason(ServerConnectResult result)
{
    switch (result) {
        case SERVER_CONNECTED:
        case SERVER_TIMED_OUT:
            return nullptr;
        case SERVER_NO_SERVICE:
            return "Can't connect to server: the domain offers no XMPP service";
        case SERVER_NOT_FOUND:
            return "Can't connect to server: the server's name was not found";
        case SERVER_UNREACHABLE:
            return "Can't connect to server: no route to the server";
        case SERVER_REFUSED:
        case SERVER_STOPPED:
        case SERVER_FAILED:
            break;
    }
    return "Can't connect to server";
}

// ---- Lookups ---------------------------------------------------------------------------------------
// GIO's resolver runs a lookup in a thread of its own and reports to the thread-default context: the
// walk runs a context of its own until the answer comes, cancelling the lookup when the time runs out
// or the hook says stop, which a blocking lookup could not.

// How often a wait for a lookup looks at the clock and asks the hook.
static const u32 LOOKUP_WAKE_MS = 20;

struct Walk {
    u64 deadline;  // 0: none
    SocketHook hook;
    void* hook_context;
    GMainContext* context;
    GResolver* resolver;
    u32 fallback_port;
    // The outcome of the attempts so far: the errno of the last one, whether any address was found.
    int last_error;
    bool has_address;
};

struct Lookup {
    bool is_done;
    GList* results;
    GError* error;
};

static void finish_records_lookup(GObject* source, GAsyncResult* result, gpointer data)
{
    Lookup* lookup = (Lookup*)data;
    lookup->results = g_resolver_lookup_records_finish(G_RESOLVER(source), result, &lookup->error);
    lookup->is_done = true;
}

static void finish_name_lookup(GObject* source, GAsyncResult* result, gpointer data)
{
    Lookup* lookup = (Lookup*)data;
    lookup->results = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &lookup->error);
    lookup->is_done = true;
}

static gboolean wake_walk(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Waits for the lookup; SERVER_CONNECTED when its answer came, else why it was cancelled.
static ServerConnectResult wait_for_lookup(Walk* walk, GCancellable* cancellable, Lookup* lookup)
{
    GSource* timer = g_timeout_source_new(LOOKUP_WAKE_MS);
    g_source_set_callback(timer, wake_walk, nullptr, nullptr);
    g_source_attach(timer, walk->context);
    ServerConnectResult outcome = SERVER_CONNECTED;
    while (!lookup->is_done) {
        if (outcome == SERVER_CONNECTED) {
            if (walk->deadline && os_get_monotonic_ms() >= walk->deadline)
                outcome = SERVER_TIMED_OUT;
            else if (walk->hook && !walk->hook(walk->hook_context, -1))
                outcome = SERVER_STOPPED;
            if (outcome != SERVER_CONNECTED) g_cancellable_cancel(cancellable);
        }
        g_main_context_iteration(walk->context, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    if (outcome == SERVER_TIMED_OUT) console_put("Error: A name lookup did not end in time\n");
    return outcome;
}

static void free_records(GList* records)
{
    g_list_free_full(records, (GDestroyNotify)g_variant_unref);
}

// ---- The walk --------------------------------------------------------------------------------------

static ServerConnectResult classify_connect_error(int error)
{
    switch (error) {
        case ECONNREFUSED:
            return SERVER_REFUSED;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
            return SERVER_UNREACHABLE;
        case ETIMEDOUT:
            return SERVER_TIMED_OUT;
        case ECANCELED:
            return SERVER_STOPPED;
    }
    return SERVER_FAILED;
}

// Tries every address of one target; targets_after is how many targets follow it, each counted as
// one attempt in the share of the time.
static ServerConnectResult connect_target(Walk* walk, const char* target, u16 port, u32 targets_after,
                                          SocketDescriptor* out_socket)
{
    GCancellable* cancellable = g_cancellable_new();
    Lookup lookup = {};
    g_resolver_lookup_by_name_async(walk->resolver, target, cancellable, finish_name_lookup, &lookup);
    ServerConnectResult waited = wait_for_lookup(walk, cancellable, &lookup);
    g_object_unref(cancellable);
    if (waited != SERVER_CONNECTED || !lookup.results) {
        if (waited == SERVER_CONNECTED) {
            console_log("Error: No address for %s: %s\n", target,
                        lookup.error ? lookup.error->message : "none");
        }
        if (lookup.error) g_error_free(lookup.error);
        g_resolver_free_addresses(lookup.results);
        return waited == SERVER_CONNECTED ? SERVER_NOT_FOUND : waited;
    }
    walk->has_address = true;
    ServerConnectResult result = SERVER_NOT_FOUND;
    u32 addresses_left = g_list_length(lookup.results);
    for (GList* item = lookup.results; item; item = item->next, addresses_left--) {
        u32 attempt_ms = 0;
        if (walk->deadline) {
            u64 now = os_get_monotonic_ms();
            if (now >= walk->deadline) {
                result = SERVER_TIMED_OUT;
                break;
            }
            attempt_ms = (u32)((walk->deadline - now) / (addresses_left + targets_after));
            if (attempt_ms == 0) attempt_ms = 1;
        }
        GInetAddress* address = G_INET_ADDRESS(item->data);
        char* address_text = g_inet_address_to_string(address);
        console_log("Info: Connecting to %s (%s) port %u\n", target, address_text, (u32)port);
        GSocketAddress* socket_address = g_inet_socket_address_new(address, port);
        sockaddr_storage native = {};
        u32 native_size = (u32)g_socket_address_get_native_size(socket_address);
        int error = EAFNOSUPPORT;
        if (g_socket_address_to_native(socket_address, &native, sizeof(native), nullptr)) {
            error = os_connect_address((sockaddr*)&native, native_size, attempt_ms, out_socket, walk->hook,
                                       walk->hook_context);
        }
        g_object_unref(socket_address);
        if (error == 0) {
            console_log("Info: Connected to %s (%s) port %u\n", target, address_text, (u32)port);
            g_free(address_text);
            result = SERVER_CONNECTED;
            break;
        }
        // Our own limit, told apart from the kernel's "Connection timed out".
        if (error == ETIMEDOUT && attempt_ms) {
            console_log("Error: connect: %s: No answer within %u ms (%s port %u)\n", target, attempt_ms,
                        address_text, (u32)port);
        } else {
            console_log("Error: connect: %s: %s (%s port %u)\n", target, strerror(error), address_text,
                        (u32)port);
        }
        g_free(address_text);
        walk->last_error = error;
        result = classify_connect_error(error);
        if (result == SERVER_STOPPED) break;
    }
    g_resolver_free_addresses(lookup.results);
    return result;
}

// Localhost names never go to the DNS (RFC 6761 §6.3), nor do IP addresses: both are connected to as
// they are.
static bool has_no_srv(const char* domain)
{
    if (g_hostname_is_ip_address(domain)) return true;
    if (g_ascii_strcasecmp(domain, "localhost") == 0) return true;
    size_t size = strlen(domain);
    return size > 10 && g_ascii_strcasecmp(domain + size - 10, ".localhost") == 0;
}

static ServerConnectResult walk_server(Walk* walk, const char* domain, SocketDescriptor* out_socket)
{
    if (has_no_srv(domain)) return connect_target(walk, domain, (u16)walk->fallback_port, 0, out_socket);

    char* service = g_strconcat("_xmpp-client._tcp.", domain, nullptr);
    GCancellable* cancellable = g_cancellable_new();
    Lookup lookup = {};
    console_log("Info: Looking up %s\n", service);
    g_resolver_lookup_records_async(walk->resolver, service, G_RESOLVER_RECORD_SRV, cancellable,
                                    finish_records_lookup, &lookup);
    ServerConnectResult waited = wait_for_lookup(walk, cancellable, &lookup);
    g_object_unref(cancellable);
    if (waited != SERVER_CONNECTED) {
        if (lookup.error) g_error_free(lookup.error);
        free_records(lookup.results);
        g_free(service);
        return waited;
    }
    u32 count = g_list_length(lookup.results);
    if (count == 0) {
        // No record, or no answer: RFC 6120 §3.2.2's fallback to the domain itself.
        console_log("Info: No SRV record for %s (%s): connecting to %s port %u\n", service,
                    lookup.error ? lookup.error->message : "none", domain, walk->fallback_port);
        if (lookup.error) g_error_free(lookup.error);
        g_free(service);
        return connect_target(walk, domain, (u16)walk->fallback_port, 0, out_socket);
    }
    SRVRecord* records = (SRVRecord*)g_new0(SRVRecord, count);
    u32 at = 0;
    for (GList* item = lookup.results; item; item = item->next, at++) {
        guint16 priority = 0, weight = 0, port = 0;
        const gchar* target = nullptr;
        g_variant_get((GVariant*)item->data, "(qqq&s)", &priority, &weight, &port, &target);
        records[at] = SRVRecord{priority, weight, port, to_string(target)};
    }
    u32 tried = order_srv_records(records, count, get_glib_random, nullptr);
    ServerConnectResult result = SERVER_NO_SERVICE;
    if (tried == 0) {
        console_log("Error: %s names no host: %s offers no XMPP service\n", service, domain);
    } else {
        console_log("Info: SRV %s: %u target(s)\n", service, tried);
        // RFC 6120 §3.2.1: once the SRV answer named hosts, the domain itself is no fallback.
        for (u32 i = 0; i < tried; i++) {
            console_log("Info: Target %u of %u: %.*s port %u (priority %u, weight %u)\n", i + 1, tried,
                        (int)records[i].target.size, records[i].target.data, (u32)records[i].port,
                        (u32)records[i].priority, (u32)records[i].weight);
            char* target = alloc_cstr(records[i].target);
            result = connect_target(walk, target, records[i].port, tried - i - 1, out_socket);
            dealloc_cstr(target);
            if (result == SERVER_CONNECTED || result == SERVER_STOPPED) break;
            if (walk->deadline && os_get_monotonic_ms() >= walk->deadline) {
                result = SERVER_TIMED_OUT;
                break;
            }
        }
    }
    g_free(records);
    free_records(lookup.results);
    g_free(service);
    return result;
}

ServerConnectResult connect_xmpp_server(String domain, u16 fallback_port, u32 timeout_ms,
                                        SocketDescriptor* out_socket, SocketHook hook, void* hook_context)
{
    *out_socket = -1;
    char* domain_cstr = alloc_cstr(domain);
    Walk walk = {};
    walk.deadline = timeout_ms ? os_get_monotonic_ms() + timeout_ms : 0;
    walk.hook = hook;
    walk.hook_context = hook_context;
    walk.context = g_main_context_new();
    walk.resolver = g_resolver_get_default();
    walk.fallback_port = fallback_port;
    g_main_context_push_thread_default(walk.context);
    ServerConnectResult result = walk_server(&walk, domain_cstr, out_socket);
    g_main_context_pop_thread_default(walk.context);
    // A cancelled lookup may still have its answer queued here: run it off before the context goes.
    while (g_main_context_iteration(walk.context, FALSE)) {
    }
    g_main_context_unref(walk.context);
    g_object_unref(walk.resolver);
    // The walk's last failure decides, unless no target had an address at all.
    if (result == SERVER_NOT_FOUND && walk.has_address) result = classify_connect_error(walk.last_error);
    if (result != SERVER_CONNECTED) console_log("Error: Can't connect to host: %s\n", domain_cstr);
    dealloc_cstr(domain_cstr);
    return result;
}
