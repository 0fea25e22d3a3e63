// xmpp: not written yet.
