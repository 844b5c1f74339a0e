// The logging module of the RealMedia runtime (tools/rslo3290.so): loaded, never called.
