"""Stand-in for the surrounding package's initialiser (host layer, not shipped)."""
# The built extension modules live in another tree; join it to this package.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
