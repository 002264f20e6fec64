# What a host finds once Kestrova is installed.
