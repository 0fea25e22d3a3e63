// The process entry point: TLS credentials, the store, the application, and shut-down in reverse.
int main() { return 0; }
