// xmpp_connection: not written yet.
