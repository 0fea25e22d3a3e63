// The session owner: the log-in and registration threads, what they post to the GUI thread, the
// one send path, and the stopping of a thread blocked in a connect or a read.
#include "app/session.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/gui_poster.h"
#include "base/tessel.h"
#include "xmpp/network.h"

static void assert_gui_thread(Session* session)
{
    g_assert(pthread_equal(pthread_self(), session->gui_thread));
}

// ---- Records posted by the thread -------------------------------------------------------------------

enum SessionPostKind : u32 {
    POST_LOGGED_IN = 0,
    POST_LOGIN_FAILED,
    POST_DISCONNECTED,
    POST_REGISTERED,
    POST_REGISTRATION_FAILED,
    POST_EVENT,
    POST_READ_ENDED,
};

struct SessionPost {
    Session* session;
    u32 generation;
    SessionPostKind kind;
    XMPPEventKind event;
    void* record;         // POST_EVENT
    char* text;           // the failures' reason
    XMPPAccount account;  // POST_LOGGED_IN: the bound account, copied for the GUI thread
    u64 max_stanza_bytes;  // POST_LOGGED_IN: the server's limit
    bool is_refused;       // POST_LOGIN_FAILED: the server refused the credentials
    char stream_error[48];     // POST_DISCONNECTED: the stream error's condition; empty: none
    char see_other_host[256];  // POST_DISCONNECTED: see-other-host's text
    bool was_resumed;      // POST_LOGGED_IN: the stream was resumed (XEP-0198)
};

static void free_session(Session* session)
{
    clear_stream_management(&session->sm);
    dealloc_xmpp_account(session->account);
    dealloc_xmpp_account(session->thread_account);
    dealloc(session->input);
    dealloc(session->output);
    pthread_mutex_destroy(&session->send_lock);
    pthread_mutex_destroy(&session->socket_lock);
    pthread_cond_destroy(&session->posts_handled);
    delete session;
}

// Joins the thread, which has posted its last record or is about to return, and closes its connection.
static void join_thread(Session* session)
{
    if (session->thread_kind == SESSION_THREAD_NONE) return;
    pthread_join(session->thread, nullptr);
    session->thread_kind = SESSION_THREAD_NONE;
    pthread_mutex_lock(&session->socket_lock);
    session->wake_socket = -1;
    session->is_stopping = false;
    pthread_mutex_unlock(&session->socket_lock);
    xmpp_close_connection(&session->connection);
}

static void schedule_idle_ack(Session* session);

static void run_post(Session* session, SessionPost* post)
{
    SessionEvents events = session->events;
    switch (post->kind) {
    case POST_LOGGED_IN:
        dealloc_xmpp_account(session->account);
        session->account = post->account;
        post->account = {};
        session->max_stanza_bytes = post->max_stanza_bytes;
        session->was_resumed = post->was_resumed;
        session->is_online = true;
        session->last_stream_error[0] = 0;
        session->last_see_other_host[0] = 0;
        // What the log-in sent (the roster get, the presence, what it sent again) gets its ack too.
        schedule_idle_ack(session);
        if (events.logged_in) events.logged_in(events.context);
        break;
    case POST_LOGIN_FAILED:
        join_thread(session);
        session->is_login_refused = post->is_refused;
        session->last_stream_error[0] = 0;
        session->last_see_other_host[0] = 0;
        if (events.login_failed) events.login_failed(events.context, post->text);
        break;
    case POST_DISCONNECTED:
        join_thread(session);
        session->is_online = false;
        session->is_login_refused = false;
        memcpy(session->last_stream_error, post->stream_error, sizeof(session->last_stream_error));
        memcpy(session->last_see_other_host, post->see_other_host, sizeof(session->last_see_other_host));
        if (events.disconnected) events.disconnected(events.context);
        break;
    case POST_REGISTERED:
        join_thread(session);
        if (events.registered) events.registered(events.context);
        break;
    case POST_REGISTRATION_FAILED:
        join_thread(session);
        if (events.registration_failed) events.registration_failed(events.context, post->text);
        break;
    case POST_EVENT:
        if (events.received) events.received(events.context, post->event, post->record);
        break;
    case POST_READ_ENDED:
        if (events.read_ended) events.read_ended(events.context);
        break;
    }
}

static int handle_session_post(void* record)
{
    SessionPost* post = (SessionPost*)record;
    Session* session = post->session;
    assert_gui_thread(session);
    bool is_current = post->generation == session->generation.load() || post->kind == POST_READ_ENDED;
    if (!session->is_disposed && is_current) run_post(session, post);
    if (post->kind == POST_EVENT) dealloc_xmpp_event(post->event, post->record);
    if (post->text) dealloc_cstr(post->text);
    dealloc_xmpp_account(post->account);
    delete post;
    if (session->pending_posts.fetch_sub(1) == 1) {
        // Everything posted was handled: a session thread waiting to read again may go on.
        pthread_mutex_lock(&session->socket_lock);
        pthread_cond_broadcast(&session->posts_handled);
        pthread_mutex_unlock(&session->socket_lock);
        if (session->is_disposed) free_session(session);
    }
    return G_SOURCE_REMOVE;
}

static void post_from_thread(Session* session, SessionPost post)
{
    SessionPost* copy = new SessionPost(post);
    copy->session = session;
    copy->generation = session->thread_generation;
    session->pending_posts.fetch_add(1);
    post_to_gui(handle_session_post, copy);
}

// The receive loop's sink: every event goes to the GUI thread.
static void deliver_event(void* context, XMPPEventKind kind, void* record)
{
    Session* session = (Session*)context;
    session->read_events++;
    if (kind == XMPP_EVENT_MESSAGE) session->read_messages++;
    SessionPost post = {};
    post.kind = POST_EVENT;
    post.event = kind;
    post.record = record;
    post_from_thread(session, post);
}

// ---- Stream management (XEP-0198) ------------------------------------------------------------------

// Ask for an ack after this many stanzas, or after this long with some unacknowledged.
static const u32 SM_REQUEST_EVERY = 5;
static const u32 SM_REQUEST_IDLE_MS = 1000;

// Under send_lock: writes one SM element (never counted: it is no stanza).
static void send_sm_element(Session* session, String request)
{
    if (request.size == 0) return;
    console_dump(request);
    send_all_tls_data(session->connection.tls_session, request);
}

static void send_sm_request(Session* session)
{
    char space[64];
    send_sm_element(session, write_sm_request(Buffer{space, sizeof(space)}));
    session->sm.since_request = 0;
}

// Under send_lock: keeps a stanza just written for resending, and asks for an ack every few.
static void keep_sent_stanza(Session* session, String text)
{
    if (!session->sm.is_enabled) return;
    if (!push_sm_stanza(&session->sm, text)) {
        console_put("Warning: Out of memory: a sent stanza isn't kept for resending.\n");
        return;
    }
    if (session->sm.since_request >= SM_REQUEST_EVERY) send_sm_request(session);
}

// Session thread, after the GUI thread handled what a read posted: those stanzas count as handled
// now, and an <r/> of the server's in that read is answered with the count that includes them. After
// a stop they were not handled, and nothing is counted.
static void answer_ack_request(Session* session, bool is_stopped)
{
    XMPPReceiver* receiver = session->receiver;
    if (!receiver) return;
    if (!is_stopped) session->sm.inbound_handled += receiver->read_stanzas;
    receiver->read_stanzas = 0;
    if (!receiver->is_ack_requested || is_stopped) return;
    receiver->is_ack_requested = false;
    char space[64];
    pthread_mutex_lock(&session->send_lock);
    send_sm_element(session, write_sm_ack(Buffer{space, sizeof(space)}, session->sm.inbound_handled));
    pthread_mutex_unlock(&session->send_lock);
}

// Session thread: the server's <a h=''/>.
static void take_ack(void* context, u32 h)
{
    Session* session = (Session*)context;
    pthread_mutex_lock(&session->send_lock);
    StreamManagement* sm = &session->sm;
    u32 dropped = 0;
    if (apply_sm_ack(sm, h, &dropped) == SM_ACK_TOO_HIGH)
        console_log("Warning: The server acknowledged %u stanzas, more than were sent; all count as received.\n", h);
    // The console shows the first ack and every tenth after it.
    if (sm->acks_received++ % 10 == 0)
        console_log("Info: The server acknowledged %u stanzas; %u unacknowledged.\n", h, sm->queue_count);
    pthread_mutex_unlock(&session->send_lock);
}

// GUI thread: an <r/> after a short idle time when stanzas wait for their ack.
static int request_idle_ack(void* data)
{
    Session* session = (Session*)data;
    session->sm_request_source = 0;
    if (!session->is_online) return G_SOURCE_REMOVE;
    pthread_mutex_lock(&session->send_lock);
    if (session->sm.is_enabled && session->sm.since_request > 0 && session->connection.tls_session)
        send_sm_request(session);
    pthread_mutex_unlock(&session->send_lock);
    return G_SOURCE_REMOVE;
}

static void schedule_idle_ack(Session* session)
{
    if (session->sm_request_source || !session->sm.is_enabled) return;
    session->sm_request_source = g_timeout_add(SM_REQUEST_IDLE_MS, request_idle_ack, session);
}

static void cancel_idle_ack(Session* session)
{
    if (session->sm_request_source) g_source_remove(session->sm_request_source);
    session->sm_request_source = 0;
}

// After each read: one trace line when asked for, then the wait until the GUI thread has handled
// everything posted (its handlers store what came), or until a stop. A process killed at any moment
// so loses at most the stanzas of one read, and a flood can't pile up records in the GUI queue.
static void wait_for_gui(void* context, u64 read_size)
{
    Session* session = (Session*)context;
    if (session->is_tracing_reads) {
        char line[128];
        String text = make_format_string(Buffer{line, sizeof(line)}, "tessel: read %llu bytes, %u events, %u messages\n",
                                         (unsigned long long)read_size, session->read_events, session->read_messages);
        // write(2) at once: the line is out before anything the GUI thread stores for this read.
        ssize_t written = write(2, text.data, text.size);
        (void)written;
    }
    // The read's events are handled in order before this: their writes end in one commit.
    if (session->read_events > 0) {
        SessionPost ended = {};
        ended.kind = POST_READ_ENDED;
        post_from_thread(session, ended);
    }
    session->read_events = 0;
    session->read_messages = 0;
    pthread_mutex_lock(&session->socket_lock);
    while (session->pending_posts.load() > 0 && !session->is_stopping)
        pthread_cond_wait(&session->posts_handled, &session->socket_lock);
    bool is_stopped = session->is_stopping;
    pthread_mutex_unlock(&session->socket_lock);
    answer_ack_request(session, is_stopped);
}

// Publishes the socket a step may block on, so that session_stop can shut it down.
static bool publish_socket(void* context, SocketDescriptor socket)
{
    Session* session = (Session*)context;
    pthread_mutex_lock(&session->socket_lock);
    bool go_on = !session->is_stopping;
    session->wake_socket = socket;
    pthread_mutex_unlock(&session->socket_lock);
    return go_on;
}

static bool is_stopping(Session* session)
{
    pthread_mutex_lock(&session->socket_lock);
    bool stopping = session->is_stopping;
    pthread_mutex_unlock(&session->socket_lock);
    return stopping;
}

// ---- Sending ---------------------------------------------------------------------------------------

// Builds and sends one stanza as the given account, unless it is over limit bytes; the caller may
// hold no lock. *id is the id it was sent with.
static SessionSendError send_as(Session* session, String full_jid, OutgoingStanza stanza, u64 limit, u64* id)
{
    SessionSendError error = {};
    pthread_mutex_lock(&session->send_lock);
    *id = session_take_id(session);
    String request = write_stanza(session->output, *id, full_jid, stanza);
    if (request.size == 0) {
        error = SessionSendError{SESSION_SEND_TOO_LARGE, session->output.size, limit};
    } else if (request.size > limit) {
        error = SessionSendError{SESSION_SEND_TOO_LARGE, request.size, limit};
    } else {
        // A typed stanza may carry a password (a password change); the writers' own never do.
        if (stanza.kind == STANZA_RAW) dump_masked_request(request);
        else console_dump(request);
        bool is_written = send_all_tls_data(session->connection.tls_session, request) == request.size;
        if (!is_written) error.failure = SESSION_SEND_WRITE_FAILED;
        if (session->sm.is_enabled) {
            keep_sent_stanza(session, request);
            // Into a connection that dropped: the next log-in resends it (resumed or not).
            if (!is_written) {
                console_put("Info: The connection didn't take the stanza; it is kept to be sent again.\n");
                error.failure = SESSION_SEND_OK;
            }
        }
    }
    pthread_mutex_unlock(&session->send_lock);
    return error;
}

// Keeps the failure and its text for the GUI thread's caller.
static void set_send_error(Session* session, SessionSendError error)
{
    session->last_send_error = error;
    // One byte stays for the NUL.
    Buffer space = {session->last_send_error_text, sizeof(session->last_send_error_text) - 1};
    Buffer rest = space;
    switch (error.failure) {
    case SESSION_SEND_OK: break;
    case SESSION_SEND_OFFLINE: rest = buffer_append_cstr(rest, "Not connected."); break;
    case SESSION_SEND_TOO_LARGE:
        rest = buffer_append_format(rest, "Too large to send: %lu bytes%s, the server's limit is %lu bytes.",
                                    error.size, error.size >= session->output.size ? " or more" : "", error.limit);
        break;
    case SESSION_SEND_WRITE_FAILED: rest = buffer_append_cstr(rest, "The connection didn't take the whole stanza."); break;
    }
    session->last_send_error_text[buffer_written(space, rest).size] = 0;
}

u64 session_take_id(Session* session)
{
    return session->last_id.fetch_add(1) + 1;
}

bool session_can_send(Session* session)
{
    assert_gui_thread(session);
    return session->is_online && session->connection.opened_tls && session->connection.tls_session;
}

u64 session_send(Session* session, OutgoingStanza stanza)
{
    if (!session_can_send(session)) {
        console_log("Warning: Not connected, the stanza was not sent.\n");
        set_send_error(session, SessionSendError{SESSION_SEND_OFFLINE, 0, 0});
        return 0;
    }
    if (session->events.sending) session->events.sending(session->events.context);
    u64 id = 0;
    SessionSendError error = send_as(session, session->account.full_jid, stanza, session->max_stanza_bytes, &id);
    set_send_error(session, error);
    if (error.failure == SESSION_SEND_OK) schedule_idle_ack(session);
    if (error.failure == SESSION_SEND_TOO_LARGE)
        console_log("Warning: %s The stanza was not sent.\n", session->last_send_error_text);
    return error.failure == SESSION_SEND_OK ? id : 0;
}

bool session_check_stanza_size(Session* session, OutgoingStanza stanza)
{
    assert_gui_thread(session);
    // The largest id there is: the stanza sent later, with its own id, is no larger.
    String full_jid = session->account.full_jid;
    pthread_mutex_lock(&session->send_lock);
    String request = write_stanza(session->output, UINT64_MAX, full_jid, stanza);
    u64 size = request.size ? request.size : session->output.size;
    pthread_mutex_unlock(&session->send_lock);
    if (request.size && size <= session->max_stanza_bytes) return true;
    set_send_error(session, SessionSendError{SESSION_SEND_TOO_LARGE, size, session->max_stanza_bytes});
    console_log("Warning: %s\n", session->last_send_error_text);
    return false;
}

SessionSendError session_get_last_send_error(Session* session)
{
    assert_gui_thread(session);
    return session->last_send_error;
}

const char* session_get_last_send_error_text(Session* session)
{
    assert_gui_thread(session);
    return session->last_send_error_text;
}

u64 session_get_max_stanza_bytes(Session* session)
{
    assert_gui_thread(session);
    return session->max_stanza_bytes;
}

// ---- Threads ---------------------------------------------------------------------------------------

// Under send_lock, log-in thread: writes what an earlier stream left unacknowledged. After a resume
// the texts stay where they are in the queue (the server counts them anew from its h); on a new
// stream each is counted and kept like any stanza sent.
static void resend_stanzas(Session* session, SMStanza** stanzas, u32 count, bool is_counted)
{
    for (u32 i = 0; i < count; i++) {
        String request = stanzas[i]->text;
        console_dump(request);
        send_all_tls_data(session->connection.tls_session, request);
        if (is_counted) keep_sent_stanza(session, request);
    }
    if (count) console_log("Info: Sent again %u stanzas the server had not acknowledged.\n", count);
}

static void* run_log_in_thread(void* argument)
{
    Session* session = (Session*)argument;
    const char* failure =
        xmpp_log_in(session->input, session->credentials, &session->connection, &session->thread_account,
                    session_take_id(session), publish_socket, session, session->stage_timeout_ms, &session->sm);
    if (!failure && is_stopping(session)) failure = "Can't connect to server";
    if (failure) {
        SessionPost post = {};
        post.kind = POST_LOGIN_FAILED;
        post.text = alloc_cstr(to_string(failure));
        post.is_refused = session->connection.is_refused;
        post_from_thread(session, post);
        return nullptr;
    }
    XMPPAccount account = session->thread_account;
    gnutls_session_t tls = session->connection.tls_session;
    bool was_resumed = session->sm.was_resumed;

    if (was_resumed) {
        // The server kept the presence and the roster; only what it had not acknowledged goes again.
        pthread_mutex_lock(&session->send_lock);
        resend_stanzas(session, session->sm.queue, session->sm.queue_count, false);
        if (session->sm.queue_count) send_sm_request(session);
        pthread_mutex_unlock(&session->send_lock);
    } else {
        // A new stream: its counts start at 0; what the last one left unacknowledged goes after the
        // presence (a negotiation step resent is ignored by its id; a chat message may come twice).
        SMStanza** earlier = nullptr;
        u32 earlier_count = 0;
        bool is_enabled = session->sm.is_enabled;
        take_sm_queue(&session->sm, &earlier, &earlier_count);
        session->sm.is_enabled = is_enabled;

        OutgoingStanza roster = {};
        roster.kind = STANZA_ROSTER_GET;
        u64 roster_id = 0;
        send_as(session, account.full_jid, roster, UINT64_MAX, &roster_id);
        pthread_mutex_lock(&session->send_lock);
        String request = write_presence(session->output, account.full_jid);
        if (request.size) {
            console_dump(request);
            send_all_tls_data(tls, request);
            keep_sent_stanza(session, request);
        }
        resend_stanzas(session, earlier, earlier_count, true);
        if (earlier_count && session->sm.is_enabled) send_sm_request(session);
        pthread_mutex_unlock(&session->send_lock);
        dealloc_sm_queue(earlier, earlier_count);
    }

    SessionPost success = {};
    success.kind = POST_LOGGED_IN;
    success.account = copy_xmpp_account(account);
    u64 announced = session->connection.max_stanza_bytes;
    success.max_stanza_bytes = announced ? announced : XMPP_DEFAULT_MAX_STANZA_BYTES;
    success.was_resumed = was_resumed;
    post_from_thread(session, success);

    XMPPReceiver receiver = {account.bare_jid, account.full_jid, deliver_event, session,
                             &session->connection.stream_context, false, wait_for_gui};
    receiver.ack_received = take_ack;
    receiver.initial_size = session->connection.resumed_rest_size;
    session->read_events = 0;
    session->read_messages = 0;
    session->receiver = &receiver;
    xmpp_receive_stanzas(&receiver, tls, session->input);
    session->receiver = nullptr;

    // A stop has closed the stream already and shut the socket down.
    bool stopping = is_stopping(session);
    if (!stopping) {
        pthread_mutex_lock(&session->send_lock);
        if (receiver.is_restricted) xmpp_send_stream_error(tls, STRING_LITERAL("restricted-xml"));
        xmpp_send_end_stream(tls);
        pthread_mutex_unlock(&session->send_lock);
    }
    // Only a connection that dropped under a live stream can be resumed; a stream the server ended
    // (or we did) is gone. What it left unacknowledged is still sent after the next binding.
    pthread_mutex_lock(&session->send_lock);
    if (stopping || receiver.has_stream_ended || receiver.is_restricted) session->sm.is_resumable = false;
    if (session->sm.is_enabled)
        console_log("Info: %u stanzas unacknowledged at the end of the stream%s.\n", session->sm.queue_count,
                    session->sm.is_resumable ? "; the next log-in resumes it" : "");
    pthread_mutex_unlock(&session->send_lock);
    console_put("Disconnected.\n");
    SessionPost end = {};
    end.kind = POST_DISCONNECTED;
    memcpy(end.stream_error, receiver.stream_error, sizeof(end.stream_error));
    memcpy(end.see_other_host, receiver.see_other_host, sizeof(end.see_other_host));
    post_from_thread(session, end);
    return nullptr;
}

static void* run_registration_thread(void* argument)
{
    Session* session = (Session*)argument;
    u64 form_id = session_take_id(session);
    u64 registration_id = session_take_id(session);
    char* failure = xmpp_register(session->input, session->credentials, &session->connection,
                                  session->thread_account, form_id, registration_id, publish_socket, session,
                                  session->stage_timeout_ms);
    SessionPost post = {};
    post.kind = failure ? POST_REGISTRATION_FAILED : POST_REGISTERED;
    post.text = failure;
    post_from_thread(session, post);
    return nullptr;
}

static bool start_thread(Session* session, SessionThreadKind kind, String bare_jid, String password,
                         String resource = SESSION_RESOURCE)
{
    assert_gui_thread(session);
    if (session->thread_kind != SESSION_THREAD_NONE) {
        console_put("Warning: A session is still running; nothing was started.\n");
        return false;
    }
    XMPPAccount account = alloc_xmpp_account(bare_jid, password, resource);
    if (!account.memory) return false;
    dealloc_xmpp_account(session->thread_account);
    session->thread_account = account;
    session->connection = {};
    session->connection.socket = -1;
    session->thread_generation = session->generation.load();
    console_put(kind == SESSION_THREAD_LOG_IN ? "Connecting...\n" : "Registering...\n");
    void* (*body)(void*) = kind == SESSION_THREAD_LOG_IN ? run_log_in_thread : run_registration_thread;
    int error = pthread_create(&session->thread, nullptr, body, session);
    if (error) {
        console_log("Error: pthread_create: %s\n", strerror(error));
        return false;
    }
    session->thread_kind = kind;
    return true;
}

bool session_log_in(Session* session, String bare_jid, String password)
{
    assert_gui_thread(session);
    if (session->thread_kind != SESSION_THREAD_NONE) return start_thread(session, SESSION_THREAD_LOG_IN, bare_jid, password);
    // What an earlier stream left belongs to its account alone; a resume keeps the bound resource.
    StreamManagement* sm = &session->sm;
    if ((sm->queue_count || sm->is_resumable) && session->account.bare_jid != bare_jid) {
        if (sm->queue_count)
            console_log("Warning: %u unacknowledged stanzas of the previous account were dropped.\n", sm->queue_count);
        clear_stream_management(sm);
    }
    String resource = sm->is_resumable ? session->account.resource : SESSION_RESOURCE;
    return start_thread(session, SESSION_THREAD_LOG_IN, bare_jid, password, resource);
}

bool session_register(Session* session, String bare_jid, String password)
{
    return start_thread(session, SESSION_THREAD_REGISTRATION, bare_jid, password);
}

void session_stop(Session* session)
{
    assert_gui_thread(session);
    session->generation.fetch_add(1);
    cancel_idle_ack(session);
    if (session->thread_kind == SESSION_THREAD_NONE) {
        session->is_online = false;
        return;
    }
    bool was_online = session->is_online;
    if (session->is_online) {
        // A clean end first: the server then closes its side as well.
        pthread_mutex_lock(&session->send_lock);
        xmpp_send_end_stream(session->connection.tls_session);
        pthread_mutex_unlock(&session->send_lock);
    }
    pthread_mutex_lock(&session->socket_lock);
    session->is_stopping = true;
    if (session->wake_socket >= 0) shutdown(session->wake_socket, SHUT_RDWR);
    // A thread waiting for the GUI (this thread, busy here) to handle its records waits no longer.
    pthread_cond_broadcast(&session->posts_handled);
    pthread_mutex_unlock(&session->socket_lock);
    join_thread(session);
    session->is_online = false;
    if (was_online && session->thread_kind == SESSION_THREAD_NONE) {
        // The user ended the stream: the server ends its session too, there is nothing to resume.
        if (session->sm.queue_count)
            console_log("Info: %u stanzas were still unacknowledged when the session was stopped.\n",
                        session->sm.queue_count);
        clear_stream_management(&session->sm);
    }
}

bool session_is_online(Session* session)
{
    assert_gui_thread(session);
    return session->is_online;
}

bool session_was_resumed(Session* session)
{
    assert_gui_thread(session);
    return session->was_resumed;
}

u32 session_get_unacknowledged_count(Session* session)
{
    assert_gui_thread(session);
    pthread_mutex_lock(&session->send_lock);
    u32 count = session->sm.is_enabled ? session->sm.queue_count : 0;
    pthread_mutex_unlock(&session->send_lock);
    return count;
}

SessionThreadKind session_get_thread_kind(Session* session)
{
    assert_gui_thread(session);
    return session->thread_kind;
}

const char* session_get_last_stream_error(Session* session)
{
    assert_gui_thread(session);
    return session->last_stream_error;
}

const char* session_get_last_see_other_host(Session* session)
{
    assert_gui_thread(session);
    return session->last_see_other_host;
}

bool session_is_login_refused(Session* session)
{
    assert_gui_thread(session);
    return session->is_login_refused;
}

XMPPAccount session_get_account(Session* session)
{
    assert_gui_thread(session);
    return session->account;
}

// ---- Life ------------------------------------------------------------------------------------------

Session* alloc_session(gnutls_certificate_credentials_t credentials, SessionEvents events, u64 buffer_size)
{
    Session* session = new Session();
    session->credentials = credentials;
    session->gui_thread = pthread_self();
    session->events = events;
    session->connection.socket = -1;
    session->input = alloc(buffer_size);
    session->output = alloc(buffer_size);
    pthread_mutex_init(&session->send_lock, nullptr);
    pthread_mutex_init(&session->socket_lock, nullptr);
    pthread_cond_init(&session->posts_handled, nullptr);
    session->wake_socket = -1;
    session->stage_timeout_ms = XMPP_STAGE_TIMEOUT_MS;
    session->max_stanza_bytes = XMPP_DEFAULT_MAX_STANZA_BYTES;
    const char* trace = getenv("TESSEL_TRACE_READS");
    session->is_tracing_reads = trace && trace[0];
    return session;
}

void dealloc_session(Session* session)
{
    if (!session) return;
    session_stop(session);
    session->is_disposed = true;
    session->events = {};
    if (session->pending_posts.load() == 0) free_session(session);
}
