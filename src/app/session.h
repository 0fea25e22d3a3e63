// The session owner: the account, the connection and the thread that runs it, the one send path,
// the id counter and the online state. It is the only code that crosses threads.
#pragma once

#include <gnutls/gnutls.h>
#include <pthread.h>

#include <atomic>

#include <glib.h>

#include "xmpp/xmpp_connection.h"

// What the owner tells its user (the window). Every callback runs on the GUI thread, and only for the
// session or registration currently running: nothing arrives from one that was stopped.
struct SessionEvents {
    void* context;
    // Online: session_get_account now holds the JID the server bound.
    void (*logged_in)(void* context);
    void (*login_failed)(void* context, const char* reason);
    // The session ended (the server closed the stream or the connection dropped); offline.
    void (*disconnected)(void* context);
    void (*registered)(void* context);
    void (*registration_failed)(void* context, const char* reason);
    // A received event; the record is freed after the call.
    void (*received)(void* context, XMPPEventKind kind, void* record);
    // After the events of one read of the socket (may be null): what they stored is committed here,
    // in one transaction. Runs also for a session stopped since, so that nothing stays open.
    void (*read_ended)(void* context);
    // Before session_send writes a stanza (may be null): whatever is to be sent must be stored by then.
    void (*sending)(void* context);
};

enum SessionThreadKind : u32 { SESSION_THREAD_NONE = 0, SESSION_THREAD_LOG_IN, SESSION_THREAD_REGISTRATION };

// Why the last send on the GUI thread sent nothing.
enum SessionSendFailure : u32 {
    SESSION_SEND_OK = 0,
    SESSION_SEND_OFFLINE,
    SESSION_SEND_TOO_LARGE,     // over the server's limit (or the output buffer): size and limit tell
    SESSION_SEND_WRITE_FAILED,  // the connection took less than the whole stanza
};
struct SessionSendError {
    SessionSendFailure failure;
    u64 size;   // TOO_LARGE: the stanza's bytes (at least this many when it didn't fit the buffer)
    u64 limit;  // TOO_LARGE: the most bytes the server takes in one stanza
};

// The resource every log-in asks for; the server may bind another.
static const String SESSION_RESOURCE = STRING_LITERAL("tessel");

struct Session {
    // Set at creation, read-only afterwards (any thread).
    gnutls_certificate_credentials_t credentials;
    pthread_t gui_thread;

    // GUI thread only.
    SessionEvents events;
    XMPPAccount account;  // the immutable copy GUI code reads: the last account that logged in
    bool is_online;       // between a log-in's success and the end of its session
    // The largest stanza the server takes in this session: what its features announced at log-in, or
    // XMPP_DEFAULT_MAX_STANZA_BYTES. session_send refuses anything larger, which the server would
    // answer by closing the stream.
    u64 max_stanza_bytes;
    SessionSendError last_send_error;
    char last_send_error_text[160];
    // Why the last session or log-in ended: the stream error the server sent before the last
    // disconnection (its condition, empty when none, and see-other-host's text), and whether the last
    // failed log-in was refused for its credentials. A reconnection looks at them before it retries.
    char last_stream_error[48];
    char last_see_other_host[256];
    bool is_login_refused;
    pthread_t thread;
    SessionThreadKind thread_kind;  // what the thread runs; NONE once it was joined
    bool is_disposed;               // dealloc_session ran; the record goes with the last posted record

    // Written by the GUI thread only while no thread runs; then the running thread's own (it replaces
    // it when the server binds another resource, before it posts the log-in's success).
    XMPPAccount thread_account;
    u32 thread_generation;
    // Written by the GUI thread only while no thread runs, read by the thread it starts: the time limit
    // of each stage of a log-in or registration (XMPP_STAGE_TIMEOUT_MS unless a test sets another;
    // 0: none). The receive loop after the log-in has no limit.
    u32 stage_timeout_ms;
    // Set at creation (TESSEL_TRACE_READS in the environment): the session thread writes a line per
    // read to the standard error, unbuffered, after the read's events were posted.
    bool is_tracing_reads;
    // The running thread's while it runs; the GUI thread's once it was joined. The TLS session's writes
    // also happen on the GUI thread (session_send), under send_lock, while the session is online.
    XMPPConnection connection;
    Buffer input;  // the receive buffer: the running thread's

    // Under send_lock: every write to the TLS session, and the output buffer the stanzas are built in.
    pthread_mutex_t send_lock;
    Buffer output;

    // Under socket_lock: the socket a blocked step may be waiting on, and whether the GUI stopped it.
    // posts_handled is signalled (under socket_lock) when pending_posts falls to 0, and by a stop: the
    // session thread waits on it after each read, so that what it read is handled (stored) before it
    // reads more.
    pthread_mutex_t socket_lock;
    SocketDescriptor wake_socket;
    bool is_stopping;
    pthread_cond_t posts_handled;

    // Any thread.
    std::atomic<u64> last_id;
    std::atomic<u32> generation;     // records posted by an older generation are dropped
    std::atomic<u32> pending_posts;  // records posted and not yet handled
    // Session thread only: the events posted since its last read, and the messages among them (the
    // trace's figures).
    u32 read_events;
    u32 read_messages;

    // Stream management (XEP-0198). While a session runs: is_enabled, the outbound counts and the
    // queue under send_lock; inbound_handled the session thread's (counted once the GUI thread has
    // handled what a read posted). During a log-in all of it is the log-in's; while no thread runs,
    // the GUI thread's. It outlives a dropped session so that the next log-in can resume it.
    StreamManagement sm;
    XMPPReceiver* receiver;  // session thread only: the running receive loop's
    // GUI thread only: the last log-in resumed the stream; the pending idle <r/> (0: none).
    bool was_resumed;
    guint sm_request_source;
};

// The buffer size is that of each of the receive and the output buffers.
Session* alloc_session(gnutls_certificate_credentials_t credentials, SessionEvents events, u64 buffer_size);
// Stops the thread (see session_stop) and releases the session; records still waiting in the GUI
// queue are dropped when they run, and the last of them frees the record.
void dealloc_session(Session* session);

// Starts a log-in (or a registration) on a thread of its own. False when it could not start: another
// thread still runs, the account is malformed (a console line says why), or the thread failed.
bool session_log_in(Session* session, String bare_jid, String password);
bool session_register(Session* session, String bare_jid, String password);
// Ends what the thread runs and waits for it: the stream is closed when the session is online, the
// socket is shut down so that a blocked connect or read returns, and the connection is closed after
// the thread is joined. Nothing it would still have posted reaches the events. Offline afterwards.
void session_stop(Session* session);

bool session_is_online(Session* session);
// Whether the last log-in resumed the previous stream (XEP-0198) instead of binding anew: the
// server kept the session's presence and roster, and resent what had not reached the client.
bool session_was_resumed(Session* session);
// Stanzas sent and not yet acknowledged by the server (0 without stream management).
u32 session_get_unacknowledged_count(Session* session);
// Online with a TLS session to write to: what a step that must not look sent unless sent asks.
bool session_can_send(Session* session);
// Whether a log-in, a session or a registration thread runs.
SessionThreadKind session_get_thread_kind(Session* session);
// The condition of the stream error that ended the last session ("conflict"; empty: none, or the
// session has not ended), and the text of a see-other-host; GUI thread, valid until the next
// disconnection. The disconnected event comes after they are set.
const char* session_get_last_stream_error(Session* session);
const char* session_get_last_see_other_host(Session* session);
// Whether the last failed log-in failed because the server refused the credentials (as opposed to a
// connection that failed or a stage that timed out): set before the login_failed event.
bool session_is_login_refused(Session* session);
// The account that logged in last (empty before the first log-in); GUI thread, valid until the next
// log-in succeeds.
XMPPAccount session_get_account(Session* session);

// The one send path: builds the stanza with a fresh id and sends it whole, under the send lock.
// Returns its id; 0 (with a console line) when offline, when it is too large or the write failed:
// session_get_last_send_error then tells which. A stanza over the server's limit is never sent, so
// the session stays up.
u64 session_send(Session* session, OutgoingStanza stanza);
// Whether the stanza, with any id, is within the server's limit: what a view asks before it stores a
// step as sent. False sets the last send error (SESSION_SEND_TOO_LARGE); true leaves it as it was.
bool session_check_stanza_size(Session* session, OutgoingStanza stanza);
// Why the last session_send or session_check_stanza_size on the GUI thread failed (SESSION_SEND_OK
// after a send that went), and the same for a person: "Too large to send: 300000 bytes, the
// server's limit is 262144 bytes." (valid until the next send).
SessionSendError session_get_last_send_error(Session* session);
const char* session_get_last_send_error_text(Session* session);
// The largest stanza the server takes (XMPP_DEFAULT_MAX_STANZA_BYTES before any log-in).
u64 session_get_max_stanza_bytes(Session* session);
u64 session_take_id(Session* session);
