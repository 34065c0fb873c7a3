// The driver's only exported symbol: the framework enters through here.
extern "C" __attribute__((visibility("default"))) int ops_configure(void *record, void *config)
{
    (void)record;
    (void)config;
    return -1; // the operations table is not installed yet
}
