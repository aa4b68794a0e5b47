// Program entry: the start-up order only.
int main() { return 0; }
