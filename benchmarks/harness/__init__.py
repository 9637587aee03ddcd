"""What every benchmark here shares: timing, checks, the compiled part, output."""
