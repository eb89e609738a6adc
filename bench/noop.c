/* The cost of starting a static process at all. */
int main(void) { return 0; }
